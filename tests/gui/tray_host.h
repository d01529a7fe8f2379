#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <vector>

namespace lumra::testing_support {

inline constexpr const char* kTrayHostInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// Stands for the desktop's tray host: owns org.kde.StatusNotifierWatcher on the session bus
// (waiting its turn behind another test's host) and records which processes registered a
// tray icon with it. It can refuse the first registration of each process, as a host that is
// still starting does; programs of other tests on the bus then take no refusal meant for the
// test's own.
class TrayHost {
 public:
  enum class First { Taken, Refused };

  explicit TrayHost(First first = First::Taken) : first_(first) {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    node_ = g_dbus_node_info_new_for_xml(kTrayHostInterface, nullptr);
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<TrayHost*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  ~TrayHost() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  [[nodiscard]] bool owned() const { return owned_; }
  // Whether the process `pid` registered a tray icon that was taken.
  [[nodiscard]] bool registered_by(pid_t pid) const {
    return std::ranges::find(taken_from_, pid) != taken_from_.end();
  }
  // Whether a registration of the process `pid` was refused.
  [[nodiscard]] bool refused(pid_t pid) const {
    return std::ranges::find(refused_from_, pid) != refused_from_.end();
  }

 private:
  pid_t pid_of(const gchar* sender) const {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    const pid_t pid = self->pid_of(sender);
    if (self->first_ == First::Refused && !self->refused(pid)) {
      self->refused_from_.push_back(pid);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.StatusNotifierWatcher.Busy",
                                                 "the tray host is starting");
      return;
    }
    self->taken_from_.push_back(pid);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  First first_;
  std::vector<pid_t> refused_from_;
  std::vector<pid_t> taken_from_;
};

}  // namespace lumra::testing_support
