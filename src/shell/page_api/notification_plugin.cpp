#include "shell/page_api/notification_plugin.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "shell/application.h"
#include "shell/gobject.h"
#include "shell/main_thread.h"
#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"
#include "shell/resource_table.h"
#include "shell/window.h"

namespace lumra::shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// What one page may keep: a page that notifies without end, on a server that keeps every
// notification, is remembered for its latest ones only.
constexpr std::size_t kMaxShownPerPage = 256;
constexpr std::size_t kMaxActionTypes = 32;
constexpr std::size_t kMaxActionsPerType = 8;
constexpr std::size_t kMaxActionTextBytes = 256;
// A notification is a line and a few sentences; a page's texts beyond these are refused
// before they reach the service, or the memory of this program as it keeps them.
constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::size_t kMaxBodyBytes = 8 * 1024;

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

// The channel's own object is the argument object, not a member of one. Actions reach the
// page as events of its window, through the event module's listeners.
constexpr std::string_view kExtraMembers =
    "    createChannel: function (channel) { return invoke('plugin:notification|create_channel', "
    "channel || {}); },\n"
    "    onAction: function (handler) { return "
    "bridge.event.listen('notification:action-performed', "
    "function (delivery) { handler(delivery.payload); }); },\n";

struct Action {
  std::string id;
  std::string title;
};

struct ShownNotification {
  std::uint32_t id = 0;  // the notification service's
  std::string title;
  std::string body;
  std::vector<std::string> action_ids;
};

// What one page has shown and may name.
struct PageNotifications {
  std::vector<ShownNotification> shown;
  std::map<std::string, std::vector<Action>, std::less<>> action_types;
};

// A notification as a page asks for it.
struct PageNotification {
  std::string title;
  std::string body;
  std::string action_type;
};

// How a notification's options are named in refusals: notify's `options`, or an element
// of batch's list.
std::string notification_path(const Invocation& invocation, std::size_t index) {
  return invocation.command().ends_with("|batch") ? element_path("notifications", index)
                                                  : std::string("options");
}

Result<PageNotification, std::string> read_notification(const Invocation& invocation,
                                                        const Json& options,
                                                        const std::string& path) {
  auto title = optional_text_value(invocation, options, path, "title", kMaxTitleBytes);
  if (!title) return unexpected(title.error());
  auto body = optional_text_value(invocation, options, path, "body", kMaxBodyBytes);
  if (!body) return unexpected(body.error());
  auto type = optional_text_value(invocation, options, path, "actionTypeId", kMaxActionTextBytes);
  if (!type) return unexpected(type.error());
  return PageNotification{title->value_or(""), body->value_or(""), type->value_or("")};
}

void ignore_reply(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
}

// The window whose page shows a standard web notification.
struct NotifyingWindow {
  const NotificationPlugin* plugin;
  std::string window_label;
};

// The page's standard web notifications go to the same server, within the same bounds;
// one beyond them is closed at once, which the page hears as its close event.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  const auto* target = static_cast<const NotifyingWindow*>(data);
  const gchar* title = webkit_notification_get_title(notification);
  const gchar* body = webkit_notification_get_body(notification);
  if (!target->plugin->show_from_window(target->window_label, title == nullptr ? "" : title,
                                        body == nullptr ? "" : body)) {
    webkit_notification_close(notification);
  }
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

Json describe(const ShownNotification& shown) {
  return Json{{"id", shown.id}, {"title", shown.title}, {"body", shown.body}};
}

}  // namespace

// The pages' notifications, and the connection whose signals report what becomes of them.
// Main thread only.
struct NotificationPlugin::Tracker {
  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  ~Tracker() {
    if (!bus) return;
    g_dbus_connection_signal_unsubscribe(bus.get(), closed_subscription);
    g_dbus_connection_signal_unsubscribe(bus.get(), action_subscription);
  }

  // A notification the server answered for after its page left is not the next page's.
  void record(const PageId& page, ShownNotification shown) {
    const WebViewWindow* window = app == nullptr ? nullptr : app->window(page.window);
    if (window == nullptr || window->page() != page) return;
    std::vector<ShownNotification>& owned = pages[page].shown;
    if (owned.size() == kMaxShownPerPage) owned.erase(owned.begin());
    owned.push_back(std::move(shown));
  }

  void forget(std::uint32_t id) {
    for (auto& [label, page] : pages)
      std::erase_if(page.shown, [id](const auto& s) { return s.id == id; });
  }

  // Only an action that the notification offered reaches its page: the signal is the
  // service's word, but the key is checked against what this program sent.
  void deliver_action(std::uint32_t id, const std::string& key) const {
    if (app == nullptr) return;
    for (const auto& [page_id, page] : pages) {
      for (const ShownNotification& shown : page.shown) {
        if (shown.id != id || std::ranges::find(shown.action_ids, key) == shown.action_ids.end())
          continue;
        app->emit_to(page_id.window, kNotificationActionEvent,
                     Json{{"actionId", key}, {"notification", describe(shown)}});
        return;
      }
    }
  }

  void close(std::uint32_t id) const {
    if (!bus) return;
    g_dbus_connection_call(bus.get(), kService, kPath, kService, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           ignore_reply, nullptr);
  }

  void watch(GDBusConnection* connection, const std::shared_ptr<Tracker>& self) {
    if (bus) return;
    bus.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    closed_subscription = subscribe("NotificationClosed", on_closed, self);
    action_subscription = subscribe("ActionInvoked", on_action, self);
  }

  Application* app = nullptr;  // none once the plug-in has gone
  // The pages that are still in their windows; a page's entry goes when it leaves.
  std::map<PageId, PageNotifications> pages;

 private:
  guint subscribe(const char* member, GDBusSignalCallback callback,
                  const std::shared_ptr<Tracker>& self) {
    return g_dbus_connection_signal_subscribe(
        bus.get(), kService, kService, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback,
        new std::weak_ptr<Tracker>(self),
        [](gpointer owned) { delete static_cast<std::weak_ptr<Tracker>*>(owned); });
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    const auto tracker = static_cast<std::weak_ptr<Tracker>*>(data)->lock();
    if (!tracker || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    tracker->forget(id);
  }

  static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    const auto tracker = static_cast<std::weak_ptr<Tracker>*>(data)->lock();
    if (!tracker || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    tracker->deliver_action(id, key);
  }

  GObjectPtr<GDBusConnection> bus;
  guint closed_subscription = 0;
  guint action_subscription = 0;
};

namespace {

// One notification on its way to the server; a page's is recorded under the id the
// server answers with.
struct Outgoing {
  std::string app_name;
  std::string title;
  std::string body;
  std::vector<Action> actions;
  std::optional<PageId> page;
  std::shared_ptr<NotificationPlugin::Tracker> tracker;
  // A page's notification counts against its bound until the server has answered, or the
  // call has failed.
  MemoryCharge on_its_way;
};

GVariant* notify_parameters(const Outgoing& outgoing) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const Action& action : outgoing.actions) {
    g_variant_builder_add(&actions, "s", action.id.c_str());
    g_variant_builder_add(&actions, "s", action.title.c_str());
  }
  return g_variant_new("(susssasa{sv}i)", outgoing.app_name.c_str(), 0U, "", outgoing.title.c_str(),
                       outgoing.body.c_str(), &actions, nullptr, -1);
}

void on_notified(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Outgoing> outgoing(static_cast<Outgoing*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (!outgoing->page) return;
  std::vector<std::string> action_ids;
  for (const Action& action : outgoing->actions) action_ids.push_back(action.id);
  outgoing->tracker->record(
      *outgoing->page, ShownNotification{id, std::move(outgoing->title), std::move(outgoing->body),
                                         std::move(action_ids)});
}

void on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::vector<Outgoing>> batch(static_cast<std::vector<Outgoing>*>(data));
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &error));
  if (!bus) {
    g_error_free(error);
    return;
  }
  // Calls on one connection leave in the order they are made, so a batch reaches the
  // desktop in the page's order.
  for (Outgoing& one : *batch) {
    auto outgoing = std::make_unique<Outgoing>(std::move(one));
    outgoing->tracker->watch(bus.get(), outgoing->tracker);
    GVariant* parameters = notify_parameters(*outgoing);
    g_dbus_connection_call(bus.get(), kService, kPath, kService, "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified,
                           outgoing.release());
  }
}

void send(std::vector<Outgoing> batch) {
  // Shared only to travel in a task, which must be copyable.
  post_to_main([batch = std::make_shared<std::vector<Outgoing>>(std::move(batch))] {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus_ready,
              new std::vector<Outgoing>(std::move(*batch)));
  });
}

void send(Outgoing outgoing) {
  std::vector<Outgoing> one;
  one.push_back(std::move(outgoing));
  send(std::move(one));
}

Result<std::vector<Action>, std::string> actions_of(const Invocation& invocation,
                                                    const Json& type) {
  const auto actions = type.find("actions");
  if (actions == type.end() || !actions->is_array() || actions->size() > kMaxActionsPerType) {
    return unexpected(std::string());
  }
  std::vector<Action> parsed;
  for (const Json& action : *actions) {
    if (!action.is_object()) return unexpected(std::string());
    auto id = text_value(invocation, "types", action.value("id", Json()), kMaxActionTextBytes);
    auto title =
        text_value(invocation, "types", action.value("title", Json()), kMaxActionTextBytes);
    if (!id || !title) return unexpected(std::string());
    parsed.push_back(Action{std::move(*id), std::move(*title)});
  }
  return parsed;
}

}  // namespace

NotificationPlugin::NotificationPlugin(std::string app_name)
    : app_name_(std::move(app_name)), tracker_(std::make_shared<Tracker>()) {}

NotificationPlugin::~NotificationPlugin() {
  tracker_->app = nullptr;
}

Result<void, ShellError> NotificationPlugin::initialise(Application& app, const Json&) {
  app_ = &app;
  tracker_->app = &app;
  resources_ = app.state<ResourceTable>();
  if (!resources_) {
    return unexpected(
        ShellError{ShellError::Kind::PluginFailed, "notification: no resource table"});
  }
  return {};
}

std::string NotificationPlugin::page_script() const {
  // Pages also have WebKit's own standard `Notification` (constructor, permission,
  // requestPermission); its notifications and permission answers take the same way as
  // these commands (see attach), so the two never disagree.
  return namespace_script("notification", kPageFunctions, kExtraMembers);
}

void NotificationPlugin::attach(WebViewWindow& window) {
  g_signal_connect_data(
      window.web_view(), "show-notification", reinterpret_cast<GCallback>(on_show_notification),
      new NotifyingWindow{this, window.label()},
      [](gpointer owned, GClosure*) { delete static_cast<NotifyingWindow*>(owned); },
      G_CONNECT_DEFAULT);
  g_signal_connect_data(
      window.web_view(), "permission-request", reinterpret_cast<GCallback>(on_permission_request),
      new PermissionAsker{app_, window.label()},
      [](gpointer owned, GClosure*) { delete static_cast<PermissionAsker*>(owned); },
      G_CONNECT_DEFAULT);
}

// The notifications of a page end with it: the next page in the window neither lists nor
// closes them, nor hears of their actions.
void NotificationPlugin::page_left(const PageId& page) {
  tracker_->pages.erase(page);
}

bool NotificationPlugin::handle(std::string_view command, Invocation& invocation) {
  if (command == "notify" || command == "show") {
    auto options = take_object(invocation, "options");
    answer(invocation, options ? show_page_notifications(invocation, Json::array({*options}))
                               : unexpected(options.error()));
  } else if (command == "batch") {
    answer(invocation, show_batch(invocation));
  } else if (command == "register_action_types") {
    answer(invocation, register_action_types(invocation));
  } else if (command == "get_active") {
    Json active = Json::array();
    for (const ShownNotification& shown : tracker_->pages[caller_page(invocation)].shown)
      active.push_back(describe(shown));
    invocation.resolve(active);
  } else if (command == "remove_active") {
    answer(invocation, remove_active(invocation));
  } else if (command == "is_permission_granted") {
    // A page that may call this may show notifications: the permission gate decided.
    invocation.resolve(true);
  } else if (command == "request_permission" || command == "permission_state") {
    invocation.resolve("granted");
  } else if (command == "check_permissions") {
    invocation.resolve(Json{{"display", "granted"}});
  } else if (command == "get_pending" || command == "list_channels") {
    invocation.resolve(Json::array());
  } else if (command == "cancel" || command == "create_channel" || command == "delete_channel" ||
             command == "register_listener" || command == "remove_listener") {
    invocation.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

Result<Json, std::string> NotificationPlugin::show_page_notifications(
    const Invocation& invocation, const Json& notifications) const {
  // All are read before any goes out: a refused call shows nothing.
  std::vector<PageNotification> read;
  for (std::size_t i = 0; i < notifications.size(); ++i) {
    auto notification =
        read_notification(invocation, notifications[i], notification_path(invocation, i));
    if (!notification) return unexpected(notification.error());
    read.push_back(std::move(*notification));
  }
  const PageId page = caller_page(invocation);
  const PageNotifications& types = tracker_->pages[page];
  // And all are counted on their way before any goes.
  std::vector<Outgoing> outgoing;
  for (PageNotification& notification : read) {
    auto on_its_way = resources_->charge_notification(page);
    if (!on_its_way) return unexpected(on_its_way.error());
    const auto type = types.action_types.find(notification.action_type);
    outgoing.push_back(
        Outgoing{app_name_, std::move(notification.title), std::move(notification.body),
                 type == types.action_types.end() ? std::vector<Action>{} : type->second, page,
                 tracker_, std::move(*on_its_way)});
  }
  send(std::move(outgoing));
  return Json(nullptr);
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
  return show_page_notifications(invocation, notifications);
}

Result<Json, std::string> NotificationPlugin::register_action_types(
    const Invocation& invocation) const {
  const std::string refusal =
      argument_refusal(invocation, "types",
                       "expected a list of at most " + std::to_string(kMaxActionTypes) +
                           " action types, each an id with at most " +
                           std::to_string(kMaxActionsPerType) + " actions of an id and a title");
  auto found = take_required(invocation, "types");
  if (!found) return unexpected(found.error());
  const Json& types = **found;
  if (!types.is_array() || types.size() > kMaxActionTypes) return unexpected(refusal);
  std::map<std::string, std::vector<Action>, std::less<>> parsed;
  for (const Json& type : types) {
    if (!type.is_object()) return unexpected(refusal);
    auto id = text_value(invocation, "types", type.value("id", Json()), kMaxActionTextBytes);
    auto actions = actions_of(invocation, type);
    if (!id || !actions) return unexpected(refusal);
    parsed[std::move(*id)] = std::move(*actions);
  }
  tracker_->pages[caller_page(invocation)].action_types = std::move(parsed);
  return Json(nullptr);
}

Result<Json, std::string> NotificationPlugin::remove_active(const Invocation& invocation) const {
  auto found = take_required(invocation, "notifications");
  if (!found) return unexpected(found.error());
  const Json& notifications = **found;
  if (!notifications.is_array()) {
    return unexpected(argument_refusal(invocation, "notifications", "expected a list of {id}"));
  }
  PageNotifications& page = tracker_->pages[caller_page(invocation)];
  for (const Json& notification : notifications) {
    const Json id = notification.is_object() ? notification.value("id", Json()) : Json();
    if (!id.is_number_unsigned()) {
      return unexpected(argument_refusal(invocation, "notifications", "expected a list of {id}"));
    }
  }
  // Only the page's own: the service's ids are shared by every program on the desktop.
  for (const Json& notification : notifications) {
    const auto id = notification.at("id").get<std::uint64_t>();
    const auto removed =
        std::erase_if(page.shown, [id](const auto& shown) { return shown.id == id; });
    if (removed > 0) tracker_->close(static_cast<std::uint32_t>(id));
  }
  return Json(nullptr);
}

void NotificationPlugin::show(std::string title, std::string body) const {
  send(Outgoing{app_name_, std::move(title), std::move(body), {}, std::nullopt, tracker_, {}});
}

bool NotificationPlugin::show_from_window(const std::string& window_label, std::string title,
                                          std::string body) const {
  const WebViewWindow* window = app_ == nullptr ? nullptr : app_->window(window_label);
  if (window == nullptr || title.size() > kMaxTitleBytes || body.size() > kMaxBodyBytes)
    return false;
  auto on_its_way = resources_->charge_notification(window->page());
  if (!on_its_way) return false;
  send(Outgoing{app_name_,
                std::move(title),
                std::move(body),
                {},
                std::nullopt,
                tracker_,
                std::move(*on_its_way)});
  return true;
}

}  // namespace lumra::shell
