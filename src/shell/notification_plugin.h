#pragma once

#include <memory>
#include <string>

#include "shell/plugin.h"

namespace lumra::shell {

// Desktop notifications through org.freedesktop.Notifications on the session bus. The
// call is asynchronous: the main loop never waits for the notification server.
class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(std::string app_name) : app_name_(std::move(app_name)) {}

  [[nodiscard]] std::string_view name() const override { return "notification"; }
  [[nodiscard]] Result<void, ShellError> initialise(Application& app, const Json& settings) override;
  [[nodiscard]] std::string page_script() const override;
  void attach(WebViewWindow& window) override;
  [[nodiscard]] bool handle(std::string_view command, Invocation& invocation) override;

  // Hands one notification to the server; callable from any thread. Failures (no bus,
  // no server) are dropped: a notification is never worth stopping the program for.
  void show(std::string title, std::string body) const;

 private:
  std::string app_name_;
  const Application* app_ = nullptr;
};

}  // namespace lumra::shell
