// The program's own tray: an AppIndicator made once the session bus is had, and made again
// while a tray host is on the bus but has not taken it.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/gobject.h"
#include "shell/tray.h"

namespace lumra::shell {
namespace {

// The first wait before the bus is asked for again, or before an indicator the tray host
// has not taken is made again; each further wait is twice the one before, up to the last.
constexpr guint kFirstWaitSeconds = 3;
constexpr guint kLastWaitSeconds = 60;

void tell(const std::string& what) {
  std::fprintf(stderr, "Lumra Desktop's tray icon %s\n", what.c_str());
  std::fflush(stderr);
}

struct MenuItemTarget {
  TrayBackend::Events* events;
  std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  const auto* target = static_cast<MenuItemTarget*>(data);
  if (target->events->menu) target->events->menu(target->id);
}

class AppIndicatorTray final : public TrayBackend {
 public:
  AppIndicatorTray() : cancel_(g_cancellable_new()) {}
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;
  ~AppIndicatorTray() override {
    g_cancellable_cancel(cancel_.get());
    stop_waiting();
    if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
    drop_indicator();
  }

  Result<void, ShellError> show(const TraySpec& spec, Events events) override {
    if (auto loaded = Indicator::library_loaded(); !loaded) return loaded;
    spec_ = TraySpec{spec.id, spec.menu, spec.tooltip, spec.icon, {}, {}};
    events_ = std::move(events);
    ask_for_bus();
    return {};
  }

 private:
  using Step = void (AppIndicatorTray::*)();

  void ask_for_bus() { g_bus_get(G_BUS_TYPE_SESSION, cancel_.get(), on_bus, this); }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the tray has gone
    }
    auto* self = static_cast<AppIndicatorTray*>(data);
    if (bus == nullptr) {
      const std::string reason = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      self->try_again("is not shown: the session bus cannot be reached (" + reason + ")",
                      &AppIndicatorTray::ask_for_bus);
      return;
    }
    self->bus_.reset(bus);
    self->wait_ = kFirstWaitSeconds;
    self->make_indicator();
    self->host_watch_ =
        g_bus_watch_name_on_connection(bus, kTrayHostBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_host_appeared, on_host_vanished, self, nullptr);
  }

  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    self->host_present_ = true;
    if (!self->taken_) self->expect_to_be_taken();
  }

  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    self->host_present_ = false;
    self->taken_ = false;
    self->stop_waiting();
    self->told_missing_ = true;
    // The library registers with a host that starts later by itself.
    tell(std::string("is not shown: no tray host (") + kTrayHostBusName +
         ") is on the session bus; it shows once one starts");
  }

  static void on_connection_changed(GObject*, gboolean connected, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    self->taken_ = connected != FALSE;
    if (!self->taken_) return;
    self->stop_waiting();
    self->wait_ = kFirstWaitSeconds;
    if (std::exchange(self->told_missing_, false)) tell("is shown");
  }

  // Each indicator gets a menu of its own: the library hangs its own data on the items of
  // the menu it is given.
  GObjectPtr<GtkWidget> build_menu() {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItemSpec& item : spec_.menu) {
      GtkWidget* menu_item = gtk_menu_item_new_with_label(item.text.c_str());
      g_signal_connect_data(
          menu_item, "activate", reinterpret_cast<GCallback>(on_menu_item_activate),
          new MenuItemTarget{&events_, item.id},
          [](gpointer owned, GClosure*) { delete static_cast<MenuItemTarget*>(owned); },
          G_CONNECT_DEFAULT);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item);
    }
    gtk_widget_show_all(menu);
    return GObjectPtr<GtkWidget>(GTK_WIDGET(g_object_ref_sink(menu)));
  }

  void make_indicator() {
    drop_indicator();
    auto indicator = Indicator::create(spec_.id);
    if (!indicator) {
      try_again("is not shown: " + indicator.error().message(), &AppIndicatorTray::make_indicator);
      return;
    }
    indicator_ = std::move(*indicator);
    menu_ = build_menu();
    changed_handler_ = g_signal_connect(indicator_->object(), "connection-changed",
                                        G_CALLBACK(on_connection_changed), this);
    indicator_->set_tooltip(spec_.tooltip);
    indicator_->set_icon(spec_.icon);
    indicator_->set_menu(GTK_MENU(menu_.get()));
    indicator_->set_visible(true);
    if (host_present_) expect_to_be_taken();
  }

  void drop_indicator() {
    taken_ = false;
    if (indicator_ && changed_handler_ != 0)
      g_signal_handler_disconnect(indicator_->object(), changed_handler_);
    changed_handler_ = 0;
    indicator_.reset();
    menu_.reset();
  }

  // A host on the bus that has not taken the indicator after a while never will: the
  // library lost its way to the host (see Indicator::create), or the host refused it.
  void expect_to_be_taken() {
    if (waiting_ != 0) return;
    wait_then(&AppIndicatorTray::make_again_unless_taken);
  }

  void make_again_unless_taken() {
    if (taken_ || !host_present_) return;
    try_again("is not shown: the tray host has not taken it", &AppIndicatorTray::make_indicator);
  }

  void try_again(const std::string& why, Step step) {
    told_missing_ = true;
    tell(why + "; trying again in " + std::to_string(wait_) + " s");
    stop_waiting();
    wait_then(step);
  }

  void wait_then(Step step) {
    next_ = step;
    waiting_ = g_timeout_add_seconds(wait_, on_wait_over, this);
    wait_ = std::min(wait_ * 2, kLastWaitSeconds);
  }

  static gboolean on_wait_over(gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    self->waiting_ = 0;
    (self->*std::exchange(self->next_, nullptr))();
    return G_SOURCE_REMOVE;
  }

  void stop_waiting() {
    if (waiting_ != 0) g_source_remove(std::exchange(waiting_, 0));
    next_ = nullptr;
  }

  TraySpec spec_;
  Events events_;
  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<Indicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  gulong changed_handler_ = 0;
  guint host_watch_ = 0;
  bool host_present_ = false;
  bool taken_ = false;
  bool told_missing_ = false;
  guint wait_ = kFirstWaitSeconds;
  guint waiting_ = 0;
  Step next_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayBackend> make_app_indicator_tray() {
  return std::make_unique<AppIndicatorTray>();
}

}  // namespace lumra::shell
