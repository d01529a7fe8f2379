#pragma once

#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"
#include "shell/page_id.h"
#include "shell/shell_error.h"

namespace lumra::shell {

class Application;
class WebViewWindow;

// A plug-in brings commands named "plugin:<name>|<command>", an optional page script
// and hooks on every web view. Plug-ins are initialised in the order they were added.
class Plugin {
 public:
  virtual ~Plugin() = default;

  [[nodiscard]] virtual std::string_view name() const = 0;
  // Called once while the application is built, with the plug-in's settings section
  // (null when the configuration has none).
  [[nodiscard]] virtual Result<void, ShellError> initialise(Application& app, const Json& settings) = 0;
  // Script added to every page after the bridge, in plug-in order.
  [[nodiscard]] virtual std::string page_script() const { return {}; }
  // Called for every new web view before its first page loads.
  virtual void attach(WebViewWindow& window) { (void)window; }
  // Called when a page leaves its window: another document replaced it, the window went,
  // or the program is quitting. Nothing the page made may outlast this.
  virtual void page_left(const PageId& page) { (void)page; }
  // Takes the call when the plug-in has a command of that name (the part after "|") and
  // answers it; false leaves the call unanswered for the shell to refuse.
  [[nodiscard]] virtual bool handle(std::string_view command, Invocation& invocation) = 0;
};

}  // namespace lumra::shell
