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
    UnsupportedSetting,  // the configuration asks for something the shell does not offer
    WebsiteDataFailed,   // WebKit could not drop what pages left from earlier runs
  };

  Kind kind;
  std::string detail;

  [[nodiscard]] std::string message() const;
};

// For start-up faults that leave nothing to run: the message goes to standard error and
// the process aborts.
[[noreturn]] void fail_process(const std::string& message);

}  // namespace lumra::shell
