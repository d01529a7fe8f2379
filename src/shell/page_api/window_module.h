#pragma once

#include <memory>

#include "shell/plugin.h"

namespace lumra::shell {

// The shell's own modules are reached by pages as "plugin:<module>|<command>" through the
// permission gate, each with its page namespace `NativeBridge.<module>`.
// Sizes and positions are answered in physical pixels (logical pixels times the scale
// factor) as {width, height} and {x, y}; a command that takes a window acts on the window
// whose label the page passes as `label`, or on the calling window when it passes none.
// A page other than the program's own reaches its own window alone: any other label is
// answered as one no window has, and the window lists name its own window only.

// window: queries and state of the GTK windows and the monitors of the display.
[[nodiscard]] std::unique_ptr<Plugin> make_window_module();

}  // namespace lumra::shell
