#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "shell/plugin.h"

namespace lumra::shell {

// Desktop notifications through org.freedesktop.Notifications on the session bus. The
// call is asynchronous: the main loop never waits for the notification server.
//
// Commands (plugin:notification|...). Whether a page may notify at all is the permission
// gate's decision, so every page that reaches these is granted. The desktop's
// notification service keeps no channels and no queue of scheduled notifications, and
// the plug-in does not track what the server still shows; those commands answer the
// neutral value below.
//
// | command                                   | answer                                  |
// |-------------------------------------------|-----------------------------------------|
// | notify, show {options: {title, body}}     | null, once handed to the server         |
// | batch {notifications: [options]}          | null; at most kMaxBatch at once         |
// | is_permission_granted                     | true                                    |
// | request_permission, permission_state      | "granted"                               |
// | check_permissions                         | {"display": "granted"}                  |
// | get_active, get_pending, list_channels    | [] (neutral)                            |
// | cancel, remove_active, create_channel,    | null, without effect (neutral)          |
// | delete_channel, register_action_types,    |                                         |
// | register_listener, remove_listener        |                                         |
class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(std::string app_name) : app_name_(std::move(app_name)) {}

  [[nodiscard]] std::string_view name() const override { return "notification"; }
  [[nodiscard]] Result<void, ShellError> initialise(Application& app,
                                                    const Json& settings) override;
  [[nodiscard]] std::string page_script() const override;
  void attach(WebViewWindow& window) override;
  [[nodiscard]] bool handle(std::string_view command, Invocation& invocation) override;

  // Hands one notification to the server; callable from any thread. Failures (no bus,
  // no server) are dropped: a notification is never worth stopping the program for.
  void show(std::string title, std::string body) const;

  static constexpr std::size_t kMaxBatch = 64;

 private:
  [[nodiscard]] Result<Json, std::string> show_batch(const Invocation& invocation) const;

  std::string app_name_;
  const Application* app_ = nullptr;
};

}  // namespace lumra::shell
