#pragma once

#include <memory>

#include "shell/plugin.h"

namespace lumra::shell {

// The "resources" module: plugin:resources|close {rid} drops a page's hold on an image,
// menu, menu item or tray icon. A tray icon goes away with it; an item still inside a
// menu stays there.
[[nodiscard]] std::unique_ptr<Plugin> make_resources_plugin();

}  // namespace lumra::shell
