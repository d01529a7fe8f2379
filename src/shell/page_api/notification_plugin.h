#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "shell/plugin.h"
#include "shell/resource_table.h"

namespace lumra::shell {

// The event a page's window gets when the user picks an action of its notification.
inline constexpr const char* kNotificationActionEvent = "notification:action-performed";

// Desktop notifications through org.freedesktop.Notifications on the session bus. The
// call is asynchronous: the main loop never waits for the notification server.
//
// Commands (plugin:notification|...). Whether a page may notify at all is the permission
// gate's decision, so every page that reaches these is granted. A notification's id is
// the one the desktop's notification service gave it; a page sees and closes only the
// notifications it showed itself, and only until it leaves its window. The service keeps
// no channels and no queue of scheduled notifications; those commands answer the neutral
// value below.
//
// | command                                   | answer                                  |
// |-------------------------------------------|-----------------------------------------|
// | notify, show {options: {title, body,      | null, once handed to the server; the    |
// |   actionTypeId}}                          | actions of that type go with it         |
// | batch {notifications: [options]}          | null; at most kMaxBatch at once         |
// | register_action_types {types: [{id,       | null; the types the page's later        |
// |   actions: [{id, title}]}]}               | notifications may name                  |
// | get_active                                | [{id, title, body}] of this page's      |
// |                                           | notifications the server still shows    |
// | remove_active {notifications: [{id}]}     | null; closes those of this page's       |
// | is_permission_granted                     | true                                    |
// | request_permission, permission_state      | "granted"                               |
// | check_permissions                         | {"display": "granted"}                  |
// | get_pending, list_channels                | [] (neutral)                            |
// | cancel, create_channel, delete_channel,   | null, without effect (neutral)          |
// | register_listener, remove_listener        |                                         |
//
// A page's notification has a title of at most 1 KiB and a body of at most 8 KiB, and at
// most ResourceTable::kMaxNotificationsPerPage of a page's are on their way to the
// service at once; beyond either, a call is refused and none of its notifications sent.
//
// When the user picks an action of a page's notification, the page's window gets the
// event kNotificationActionEvent with {actionId, notification: {id, title, body}};
// `NativeBridge.notification.onAction(handler)` listens to it.
class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(std::string app_name);

  [[nodiscard]] std::string_view name() const override { return "notification"; }
  [[nodiscard]] Result<void, ShellError> initialise(Application& app,
                                                    const Json& settings) override;
  [[nodiscard]] std::string page_script() const override;
  void attach(WebViewWindow& window) override;
  void page_left(const PageId& page) override;
  [[nodiscard]] bool handle(std::string_view command, Invocation& invocation) override;

  // Hands one notification to the server; callable from any thread. Failures (no bus,
  // no server) are dropped: a notification is never worth stopping the program for.
  void show(std::string title, std::string body) const;
  // The same for a standard web notification of the page in that window, within the
  // page's bounds (texts, notifications on their way); false when it is not sent. Main
  // thread only.
  [[nodiscard]] bool show_from_window(const std::string& window_label, std::string title,
                                      std::string body) const;

  static constexpr std::size_t kMaxBatch = 64;

  // Held by the D-Bus callbacks too, which may run after the plug-in has gone.
  struct Tracker;

  ~NotificationPlugin() override;

 private:
  [[nodiscard]] Result<Json, std::string> show_page_notifications(const Invocation& invocation,
                                                                  const Json& notifications) const;
  [[nodiscard]] Result<Json, std::string> show_batch(const Invocation& invocation) const;
  [[nodiscard]] Result<Json, std::string> register_action_types(const Invocation& invocation) const;
  [[nodiscard]] Result<Json, std::string> remove_active(const Invocation& invocation) const;

  std::string app_name_;
  const Application* app_ = nullptr;
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<ResourceTable> resources_;
};

}  // namespace lumra::shell
