#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumra::testing_support {

inline constexpr const char* kNotificationsInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Owns org.freedesktop.Notifications, records every Notify as "app|summary|body" with its
// actions and numbers them from 1, closes on CloseNotification, and lets the test act as
// the user: pick an action or close a notification. It can also stand for a server that
// hangs: Notify calls are then recorded but left unanswered until the test says.
class NotificationServer {
 public:
  NotificationServer() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error != nullptr ? error->message : "");
    node_ = g_dbus_node_info_new_for_xml(kNotificationsInterface, nullptr);
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          node_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<NotificationServer*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  ~NotificationServer() {
    answer_held();
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  [[nodiscard]] bool owned() const { return owned_; }
  [[nodiscard]] const std::vector<std::string>& received() const { return received_; }
  // The actions of each notification received, as sent: key, label, key, label, …
  [[nodiscard]] const std::vector<std::vector<std::string>>& actions() const { return actions_; }
  // The ids closed through CloseNotification, in order.
  [[nodiscard]] const std::vector<guint32>& closed() const { return closed_; }

  // Leaves every Notify from now on unanswered, until answer_held.
  void hold_replies() { holding_ = true; }
  // Answers the calls held so far, and every later one at once again.
  void answer_held() {
    holding_ = false;
    for (const auto& [invocation, id] : held_)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    held_.clear();
  }

  void user_picks(guint32 id, const std::string& action_key) {
    emit("ActionInvoked", g_variant_new("(us)", id, action_key.c_str()));
  }
  void user_closes(guint32 id) { emit("NotificationClosed", g_variant_new("(uu)", id, 2U)); }

 private:
  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, parameters, nullptr);
  }

  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    // The session bus is shared by every test the session runs: while this one holds the
    // name, another test's program may notify too. Only this process's calls (made on the
    // same shared connection) are the test's; the others are answered and not recorded.
    if (g_strcmp0(sender, g_dbus_connection_get_unique_name(self->bus_)) != 0) {
      g_dbus_method_invocation_return_value(
          invocation, std::string_view(method) == "Notify"
                          ? g_variant_new("(u)", kForeignIds + self->foreign_calls_++)
                          : nullptr);
      return;
    }
    if (std::string_view(method) == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      self->closed_.push_back(id);
      self->emit("NotificationClosed", g_variant_new("(uu)", id, 3U));
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    gchar** actions = nullptr;
    g_variant_get(parameters, "(&su&s&s&s^as@a{sv}i)", &app, nullptr, nullptr, &summary, &body,
                  &actions, nullptr, nullptr);
    self->received_.push_back(std::string(app) + "|" + summary + "|" + body);
    self->actions_.emplace_back(actions, actions + g_strv_length(actions));
    g_strfreev(actions);
    const auto id = static_cast<guint32>(self->received_.size());
    if (self->holding_) {
      self->held_.emplace_back(invocation, id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  // Ids for other processes' notifications, far from the ones numbered from 1.
  static constexpr guint32 kForeignIds = 1'000'000;

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint32 foreign_calls_ = 0;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  bool holding_ = false;
  std::vector<std::pair<GDBusMethodInvocation*, guint32>> held_;
  std::vector<std::string> received_;
  std::vector<std::vector<std::string>> actions_;
  std::vector<guint32> closed_;
};

}  // namespace lumra::testing_support
