/*
 * Turns a ShellError's kind and detail into one line of text, and offers a last-resort exit that
 * prints a message and aborts.
 */
#include "shell/shell_error.h"

#include <cstdio>
#include <cstdlib>

namespace lumra::shell {

std::string ShellError::message() const {
  switch (kind) {
    case Kind::DisplayUnavailable:
      return "failed to initialise GTK: cannot open display" + (detail.empty() ? "" : " " + detail);
    case Kind::WindowLabelTaken:
      return "a window with the label `" + detail + "` already exists";
    case Kind::TrayUnavailable:
      return "no AppIndicator library available: " + detail;
    case Kind::TrayIconFailed:
      return "failed to create the tray icon: " + detail;
    case Kind::PluginFailed:
      return "failed to initialise a plug-in: " + detail;
    case Kind::UnsupportedSetting:
      return "unsupported setting: " + detail;
    case Kind::WebsiteDataFailed:
      return "cannot remove the service workers of earlier runs: " + detail;
  }
  // Reached only for a kind outside the listed enumerators; the detail then stands alone as the
  // message.
  return detail;
}

void fail_process(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Flushed before `abort`, which is not required to flush stdio streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace lumra::shell
