#include "shell/page_api/notification_plugin.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "shell/application.h"
#include "shell/gobject.h"
#include "shell/main_thread.h"
#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"
#include "shell/window.h"

namespace lumra::shell {
namespace {

constexpr NamespaceFunction kPageFunctions[] = {
    {"notify", "notify", "options || {}"},
    {"show", "show", "options || {}"},
    {"batch", "batch", "notifications || []"},
    {"isPermissionGranted", "is_permission_granted", ""},
    {"requestPermission", "request_permission", ""},
    {"permissionState", "permission_state", ""},
    {"checkPermissions", "check_permissions", ""},
    {"cancel", "cancel", "notifications || []"},
    {"removeActive", "remove_active", "notifications || []"},
    {"getActive", "get_active", ""},
    {"getPending", "get_pending", ""},
    {"registerActionTypes", "register_action_types", "types || []"},
    {"registerListener", "register_listener", "event"},
    {"removeListener", "remove_listener", "event"},
    {"deleteChannel", "delete_channel", "id"},
    {"listChannels", "list_channels", ""},
};

// The channel's own object is the argument object, not a member of one.
constexpr std::string_view kCreateChannel =
    "    createChannel: function (channel) { return invoke('plugin:notification|create_channel', "
    "channel || {}); },\n";

struct Notification {
  std::string app_name;
  std::string title;
  std::string body;
};

void on_notify_finished(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
}

void on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Notification> notification(static_cast<Notification*>(data));
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &error));
  if (!bus) {
    g_error_free(error);
    return;
  }
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", notification->app_name.c_str(), 0U, "",
                    notification->title.c_str(), notification->body.c_str(), nullptr, nullptr, -1);
  g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_notify_finished, nullptr);
}

// The page's standard web notifications go to the same server.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  const auto* plugin = static_cast<const NotificationPlugin*>(data);
  const gchar* title = webkit_notification_get_title(notification);
  const gchar* body = webkit_notification_get_body(notification);
  plugin->show(title == nullptr ? "" : title, body == nullptr ? "" : body);
  return TRUE;
}

// The window whose page asks to show web notifications.
struct PermissionAsker {
  const Application* app;
  std::string window_label;
};

// A page may show web notifications exactly when it may call the notification commands.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const auto* asker = static_cast<const PermissionAsker*>(data);
  if (asker->app->gate_allows(asker->window_label, "plugin:notification|request_permission")) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

std::string option_text(const Json& options, const char* key) {
  const auto value = options.find(key);
  return value != options.end() && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

Result<void, ShellError> NotificationPlugin::initialise(Application& app, const Json&) {
  app_ = &app;
  return {};
}

std::string NotificationPlugin::page_script() const {
  // Pages also have WebKit's own standard `Notification` (constructor, permission,
  // requestPermission); its notifications and permission answers take the same way as
  // these commands (see attach), so the two never disagree.
  return namespace_script("notification", kPageFunctions, kCreateChannel);
}

void NotificationPlugin::attach(WebViewWindow& window) {
  g_signal_connect(window.web_view(), "show-notification",
                   reinterpret_cast<GCallback>(on_show_notification), this);
  g_signal_connect_data(
      window.web_view(), "permission-request", reinterpret_cast<GCallback>(on_permission_request),
      new PermissionAsker{app_, window.label()},
      [](gpointer owned, GClosure*) { delete static_cast<PermissionAsker*>(owned); },
      G_CONNECT_DEFAULT);
}

bool NotificationPlugin::handle(std::string_view command, Invocation& invocation) {
  if (command == "notify" || command == "show") {
    const Json options = plugin_options(invocation);
    show(option_text(options, "title"), option_text(options, "body"));
    invocation.resolve(nullptr);
  } else if (command == "batch") {
    answer(invocation, show_batch(invocation));
  } else if (command == "is_permission_granted") {
    // A page that may call this may show notifications: the permission gate decided.
    invocation.resolve(true);
  } else if (command == "request_permission" || command == "permission_state") {
    invocation.resolve("granted");
  } else if (command == "check_permissions") {
    invocation.resolve(Json{{"display", "granted"}});
  } else if (command == "get_active" || command == "get_pending" || command == "list_channels") {
    invocation.resolve(Json::array());
  } else if (command == "cancel" || command == "remove_active" || command == "create_channel" ||
             command == "delete_channel" || command == "register_action_types" ||
             command == "register_listener" || command == "remove_listener") {
    invocation.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

Result<Json, std::string> NotificationPlugin::show_batch(const Invocation& invocation) const {
  auto found = take_required(invocation, "notifications");
  if (!found) return unexpected(found.error());
  const Json& notifications = **found;
  if (!notifications.is_array() || notifications.size() > kMaxBatch) {
    return unexpected(argument_refusal(
        invocation, "notifications",
        "expected a list of at most " + std::to_string(kMaxBatch) + " notifications"));
  }
  for (const Json& options : notifications) {
    if (!options.is_object()) {
      return unexpected(
          argument_refusal(invocation, "notifications", "expected a list of objects"));
    }
  }
  for (const Json& options : notifications)
    show(option_text(options, "title"), option_text(options, "body"));
  return Json(nullptr);
}

void NotificationPlugin::show(std::string title, std::string body) const {
  post_to_main([notification =
                    Notification{app_name_, std::move(title), std::move(body)}]() mutable {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus_ready, new Notification(std::move(notification)));
  });
}

}  // namespace lumra::shell
