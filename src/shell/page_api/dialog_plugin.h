#pragma once

#include <memory>

#include "shell/plugin.h"

namespace lumra::shell {

// Message and file dialogs: a page's alert and confirm become GTK message dialogs, and
// the commands "open" and "save" ask for paths with the desktop's native file chooser.
[[nodiscard]] std::unique_ptr<Plugin> make_dialog_plugin();

}  // namespace lumra::shell
