#pragma once

#include <memory>

#include "shell/plugin.h"

namespace lumra::shell {

// The shell's own modules are reached by pages as "plugin:<module>|<command>" through the
// permission gate, each with its page namespace `NativeBridge.<module>`.
// Sizes and positions are answered in physical pixels (logical pixels times the scale
// factor) as {width, height} and {x, y}; a command that takes a window acts on the window
// whose label the page passes as `label`, or on the calling window when it passes none.

// webview: the web views (one per window, with the window's label), their sizes and
// positions inside their windows.
[[nodiscard]] std::unique_ptr<Plugin> make_webview_module();

}  // namespace lumra::shell
