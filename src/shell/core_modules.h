#pragma once

#include <memory>
#include <string>

#include "shell/plugin.h"

namespace lumra::shell {

// The shell's own modules that pages reach as "plugin:<module>|<command>" through the
// permission gate, each with its page namespace `NativeBridge.<module>`. Sizes and
// positions are answered in physical pixels (logical pixels times the scale factor) as
// {width, height} and {x, y}; a command that takes a window acts on the window whose
// label the page passes as `label`, or on the calling window when it passes none.

// window: queries and state of the GTK windows and the monitors of the display.
[[nodiscard]] std::unique_ptr<Plugin> make_window_module();
// webview: the web views (one per window, with the window's label), their sizes and
// positions inside their windows.
[[nodiscard]] std::unique_ptr<Plugin> make_webview_module();
// event: listen, unlisten, emit and emit_to between pages; the native side's
// Application::emit reaches the same listeners.
[[nodiscard]] std::unique_ptr<Plugin> make_event_module();

// What the app module reports about the program.
struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

// app: the program's name, version and identifier.
[[nodiscard]] std::unique_ptr<Plugin> make_app_module(AppIdentity identity);

}  // namespace lumra::shell
