#pragma once

#include <memory>

#include "shell/plugin.h"

namespace lumra::shell {

// Message and file dialogs: a page's alert and confirm (and a remote page's prompt)
// become GTK message dialogs, titled with the page's origin when it is a remote page, and
// the commands "open" and "save" ask for paths with the desktop's native file chooser, one
// at a time per window. A file chooser belongs to the page's window and, for a remote page,
// is titled with its origin and opens on a folder (never with a file picked for the user).
// A page's print() opens a print dialog of the same kind: over its window, and gone with
// the page. A page the permission gate refuses gets no dialog and prints nothing, and a page being
// left has its dialogs closed, its file chooser answered as cancelled. Files picked with "open" are
// recorded in ChosenFiles for the page that asked, which needs that state managed.
[[nodiscard]] std::unique_ptr<Plugin> make_dialog_plugin();

}  // namespace lumra::shell
