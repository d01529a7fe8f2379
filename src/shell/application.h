#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "lumra/core/result.h"
#include "lumra/manifest/app_manifest.h"
#include "shell/bridge_message.h"
#include "shell/download.h"
#include "shell/event_hub.h"
#include "shell/gobject.h"
#include "shell/image.h"
#include "shell/invocation.h"
#include "shell/json.h"
#include "shell/page_server.h"
#include "shell/plugin.h"
#include "shell/request_queue.h"
#include "shell/shell_error.h"
#include "shell/tray.h"
#include "shell/website_data.h"
#include "shell/window.h"

namespace lumra::shell {

// Who is calling: the name as sent, the calling window, and the address of the
// document committed in that window's main frame. The bridge takes calls from the main
// frame only, so that document is the caller.
struct CallOrigin {
  std::string_view command;
  std::string_view window_label;
  std::string_view page_url;
};

// Decides every call before it runs: no value lets it through, a text refuses it with
// that text.
using PermissionGate = std::function<std::optional<std::string>(const CallOrigin&)>;

// What the application is built from.
struct AppContext {
  std::vector<WindowSettings> windows;  // created, in order, when the loop is ready
  PageResolver pages;
  PermissionGate gate;
  // Which pages may save downloads; none: no page may.
  DownloadPolicy download_policy;
  // Where an allowed download goes; none: the desktop's save dialog.
  DownloadDestinationChooser choose_download_destination;
  Json plugin_settings = Json::object();  // plug-in name -> its settings
  std::optional<RgbaImage> default_window_icon;
  // The page scripts every page gets, in this order. The bridge always comes first;
  // CoreBridge also stands for the scripts of every plug-in that no other entry names
  // (the shell's own modules), in plug-in order, and each other entry for the script of
  // the plug-in it names. None: pages get the bridge alone.
  std::span<const manifest::PageScript> page_scripts;
  // The shell offers neither an isolation frame nor a local-file protocol, runs no GTK
  // application object and always puts the bridge into every page: a configuration that
  // asks otherwise is refused when the application is built. The private interface of
  // another desktop system has no meaning here.
  manifest::SecuritySettings security;
  manifest::AppSwitches switches;
  // Told of a fault, found while the program runs, that leaves it nothing to run; none:
  // the message goes to standard error and the process aborts.
  std::function<void(const ShellError&)> fatal_error;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };

  Kind kind;
  bool close_prevented = false;

  void prevent_close() { close_prevented = true; }
};

class Application;

using WindowEventHandler = std::function<void(WebViewWindow&, WindowEvent&)>;
using SetupStep = std::function<Result<void, ShellError>(Application&)>;
// True when it took the call (and answers it); false to have the shell refuse it.
using CommandHandler = std::function<bool(Invocation)>;

// Values that live for the whole process, one per type, shared with every command.
class StateRegistry {
 public:
  // A second value of one type is a programming error: the process ends, naming the
  // type.
  void add(std::type_index type, std::shared_ptr<void> value);
  [[nodiscard]] std::shared_ptr<void> find(std::type_index type) const;

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// What the builder gathers and the application keeps.
struct AppParts {
  StateRegistry states;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupStep setup;
  WindowEventHandler window_event_handler;
  CommandHandler command_handler;
  std::unique_ptr<TrayBackend> tray_backend;
};

class Builder {
 public:
  // Draws the per-run bridge key from the OS; ends the process when that fails.
  Builder();

  // Registers one value of T, made from the arguments, for the life of the process.
  template <class T, class... Arguments>
  Builder& manage(Arguments&&... arguments) {
    parts_.states.add(typeid(T), std::make_shared<T>(std::forward<Arguments>(arguments)...));
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupStep step);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  // Replaces the AppIndicator tray, for tests that drive the menu without a tray host.
  Builder& tray_backend(std::unique_ptr<TrayBackend> backend);

  // Starts GTK, makes the web context with the page scheme and initialises the
  // plug-ins in order. Windows are made when the application runs.
  [[nodiscard]] Result<std::unique_ptr<Application>, ShellError> build(AppContext context);

 private:
  std::array<std::uint8_t, 16> bridge_key_{};
  AppParts parts_;
};

// The running desktop application. Everything but emit, exit and restart belongs to
// the GTK main thread.
class Application {
 public:
  Application(AppParts parts, AppContext context, std::string bridge_world);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Creates the configured windows, runs the setup step once and then the event loop
  // until exit is requested; gives the exit code. A window that cannot be made or a
  // failing setup step ends the process with the shell's setup-failure message.
  [[nodiscard]] int run();
  void exit(int code);
  // Ends the loop and starts the program again once it has ended.
  void restart();
  [[nodiscard]] bool restart_requested() const { return restart_requested_; }

  [[nodiscard]] WebViewWindow* window(std::string_view label) const;
  // The labels of the live windows, in order of label.
  [[nodiscard]] std::vector<std::string> window_labels() const;
  // Whether the permission gate lets the document committed in the window's main frame
  // call the command; false when no window has that label.
  [[nodiscard]] bool gate_allows(std::string_view window_label, std::string_view command) const;
  // The window with that label as the page in the calling window may act on it: the
  // program's own pages reach every window, any other page its own window alone. Null
  // when the page may not reach it, exactly as when no window has that label.
  [[nodiscard]] WebViewWindow* window_reached_from(std::string_view caller_label,
                                                   std::string_view label) const;
  // The labels of the windows the page in the calling window reaches, in order of label.
  [[nodiscard]] std::vector<std::string> window_labels_reached_from(
      std::string_view caller_label) const;
  [[nodiscard]] Result<WebViewWindow*, ShellError> create_window(const WindowSettings& settings);

  // Delivers a named event with a JSON payload to the top document of every web view
  // whose page listens to it. Callable from any thread.
  void emit(std::string name, const Json& payload);
  // The same, for the window with that label alone.
  void emit_to(std::string window_label, std::string name, const Json& payload);
  // The same, for one page alone: nothing reaches its window once another document has
  // replaced it.
  void emit_to_page(const PageId& page, std::string name, const Json& payload);
  // An event the page in `source_window` emitted, with its payload as JSON text, to every
  // window or to the one labelled `target_window`. A remote page's event reaches only
  // windows showing its own origin: it must not pass for one of the program's own. Main
  // thread only.
  void emit_from_page(std::string_view source_window, std::optional<std::string> target_window,
                      std::string name, std::string payload_json);
  // The page listeners that events are delivered to. Main thread only.
  [[nodiscard]] EventHub& events() { return events_; }

  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(parts_.states.find(typeid(T)));
  }
  template <class P>
  [[nodiscard]] P* plugin() const {
    for (const auto& candidate : parts_.plugins) {
      if (auto* found = dynamic_cast<P*>(candidate.get())) return found;
    }
    return nullptr;
  }

  [[nodiscard]] const std::optional<RgbaImage>& default_window_icon() const {
    return default_window_icon_;
  }
  [[nodiscard]] Result<void, ShellError> build_tray(TraySpec spec);
  // Whether a page's tray icon id reads like one the program gave a tray icon of its own
  // (tray_id_imitates), so that the icon could pass for the program's.
  [[nodiscard]] bool reserves_tray_id(std::string_view id) const;

  // Entry of one bridge call from the window's web view; answers through the responder.
  // The permission gate decides on the command's name before any argument is parsed.
  void handle_call(const std::string& window_label, BridgeRequest request,
                   std::shared_ptr<Responder> responder);

 private:
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                  gpointer data);
  [[nodiscard]] WebViewWindow* window_showing(WebKitWebView* web_view) const;
  void on_window_destroyed(const std::string& label);
  void on_page_left(const PageId& page);
  void leave_every_page();
  bool on_close_requested(WebViewWindow& window);
  // Runs an admitted call once its arguments are parsed, if its page is still there.
  void run_call(const PageId& page, BridgeRequest request, Result<Payload, std::string> payload,
                std::shared_ptr<Responder> responder);
  void route_plugin_call(Invocation invocation);
  void deliver_menu_event(std::string_view item_id);
  // Which windows an event may reach.
  struct EventAudience {
    std::optional<std::string> window_label;  // none: every window
    std::optional<std::string> origin;        // none: whatever page a window shows
    std::optional<PageId> page;               // none: whatever document a window shows
  };
  void post_event(EventAudience audience, const std::string& name, const std::string& payload_json);
  void deliver_event(const EventAudience& audience, const std::string& name,
                     const std::string& delivery_json) const;
  void end_loop(int code, bool restart);
  [[nodiscard]] Result<void, ShellError> initialise_plugins(
      const Json& settings, std::span<const manifest::PageScript> page_scripts);

  friend class Builder;
  friend struct WindowSignals;

  AppParts parts_;
  std::vector<WindowSettings> initial_windows_;
  PermissionGate gate_;
  DownloadPolicy download_policy_;
  DownloadDestinationChooser download_chooser_;
  std::optional<RgbaImage> default_window_icon_;
  std::string bridge_world_;
  std::string page_scripts_;
  GObjectPtr<WebKitWebContext> web_context_;
  // The clearing of earlier runs' service workers, which remote pages wait for; none when
  // nothing is cleared.
  std::shared_ptr<ServiceWorkerClearing> clearing_;
  GMainLoopPtr loop_;
  std::map<std::string, std::unique_ptr<WebViewWindow>, std::less<>> windows_;
  std::vector<std::pair<std::string, TrayIconEventHandler>> tray_icon_handlers_;
  MenuEventHandler menu_event_handler_;
  EventHub events_;
  RequestQueue requests_;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  bool restart_requested_ = false;
};

}  // namespace lumra::shell
