#pragma once

#include <string>

namespace lumra::shell {

// The one error type of the shell layer.
struct ShellError {
  enum class Kind {
    DisplayUnavailable,  // GTK could not open the display
    WindowLabelTaken,    // a window with that label exists already
    TrayUnavailable,     // no AppIndicator library could be loaded
    TrayIconFailed,      // the indicator or its icon file could not be made
    PluginFailed,        // a plug-in refused its configuration
  };

  Kind kind;
  std::string detail;

  [[nodiscard]] std::string message() const;
};

}  // namespace lumra::shell
