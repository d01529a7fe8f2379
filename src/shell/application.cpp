#include "shell/application.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "lumra/core/crypto/random.h"
#include "lumra/manifest/capability.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"

namespace lumra::shell {
namespace {

std::string plugin_name_of(std::string_view command) {
  // "plugin:<name>|<command>": the name runs to the first "|".
  const std::string_view rest = command.substr(std::string_view("plugin:").size());
  return std::string(rest.substr(0, rest.find('|')));
}

std::string plugin_command_of(std::string_view command) {
  const std::size_t bar = command.find('|');
  if (bar == std::string_view::npos) return {};
  const std::string_view rest = command.substr(bar + 1);
  return std::string(rest.substr(0, rest.find('|')));
}

// The plug-in whose script a page script is; empty for the bridge, which stands for the
// shell's own modules.
std::string_view page_script_owner(manifest::PageScript script) {
  switch (script) {
    case manifest::PageScript::CoreBridge:
      break;
    case manifest::PageScript::DialogPlugin:
      return "dialog";
    case manifest::PageScript::NotificationPlugin:
      return "notification";
    case manifest::PageScript::UpdaterPlugin:
      return "updater";
  }
  return {};
}

std::optional<std::string_view> unsupported_setting(const manifest::SecuritySettings& security,
                                                    const manifest::AppSwitches& switches) {
  if (security.isolation_frame) return "isolation frame";
  if (security.local_file_protocol) return "local-file protocol";
  if (switches.gtk_application_id) return "GTK application identifier";
  if (!switches.global_bridge_injection) return "pages without the bridge";
  return std::nullopt;
}

// Texts from any page or thread become JSON that the page reads: what is no UTF-8 is
// replaced, not refused.
std::string payload_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string not_found_text(const std::string& command) {
  return manifest::CallRefusal{manifest::CallRefusal::Kind::CommandNotFound, command}.message();
}

// The origin ("scheme://host[:port]") of a page address as WebKit tells it; none for a
// document without one of its own, such as about:blank.
std::optional<std::string> page_origin(const std::string& url) {
  if (url.empty()) return std::nullopt;
  const std::unique_ptr<WebKitSecurityOrigin, decltype(&webkit_security_origin_unref)> origin(
      webkit_security_origin_new_for_uri(url.c_str()), &webkit_security_origin_unref);
  const GCharPtr text(webkit_security_origin_to_string(origin.get()));
  if (text == nullptr || std::string_view(text.get()).find("://") == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text.get());
}

void set_min_size(GtkWindow* window, const Size& min_size) {
  GdkGeometry geometry{};
  geometry.min_width = min_size.width;
  geometry.min_height = min_size.height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

}  // namespace

// GTK signal trampolines; they reach the application through the window's label, so a
// signal that arrives after the registry dropped the window finds nothing.
struct WindowSignals {
  struct Target {
    Application* app;
    std::string label;
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* target = static_cast<Target*>(data);
    WebViewWindow* window = target->app->window(target->label);
    return window != nullptr && target->app->on_close_requested(*window) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* target = static_cast<Target*>(data);
    target->app->on_window_destroyed(target->label);
  }

  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
    auto* target = static_cast<Target*>(data);
    if (event == WEBKIT_LOAD_FINISHED) {
      start_clearing_once_drawn(*target->app, web_view);
      return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    if (WebViewWindow* window = target->app->window(target->label)) {
      target->app->on_page_left(window->page());
      // Not the web view's address: for a load that failed, WebKit reports the address it
      // failed to load while it shows its error page, a document at about:blank. The main
      // resource is what the committed document was really loaded from.
      WebKitWebResource* resource = webkit_web_view_get_main_resource(web_view);
      const gchar* uri = resource == nullptr ? nullptr : webkit_web_resource_get_uri(resource);
      window->set_committed_uri(uri == nullptr ? std::string() : std::string(uri));
      // The listeners belonged to the document that has just been replaced.
      target->app->events_.forget_window(target->label);
    }
  }

  // The program's own pages run no workers and are shown without waiting for the network
  // process to clear: the clearing starts once such a page has loaded and its first frame
  // has been drawn. A remote page asked for sooner starts it itself, in hold().
  static void start_clearing_once_drawn(Application& app, WebKitWebView* web_view) {
    WebViewWindow* window = app.window_showing(web_view);
    if (!app.clearing_ || window == nullptr ||
        !manifest::is_local_page_url(window->committed_uri()))
      return;
    // The second animation frame begins once the first one has been handed to the window.
    webkit_web_view_call_async_javascript_function(
        web_view,
        "await new Promise(drawn => requestAnimationFrame(() => requestAnimationFrame(drawn)));",
        -1, nullptr, app.bridge_world_.c_str(), nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<std::weak_ptr<ServiceWorkerClearing>> clearing(
              static_cast<std::weak_ptr<ServiceWorkerClearing>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) g_error_free(error);
          // Gone with the application that asked.
          if (const auto live = clearing->lock()) live->start();
        },
        new std::weak_ptr<ServiceWorkerClearing>(app.clearing_));
  }

  // A remote page's load waits until the service workers of earlier runs are gone; the
  // program's own pages load at once.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* target = static_cast<Target*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !target->app->clearing_) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* scheme = uri == nullptr ? nullptr : g_uri_peek_scheme(uri);
    const bool remote = scheme != nullptr &&
                        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    return remote && target->app->clearing_->hold(decision) ? TRUE : FALSE;
  }

  static void connect(GObject* object, const char* signal, GCallback callback, Application* app,
                      const std::string& label) {
    g_signal_connect_data(
        object, signal, callback, new Target{app, label},
        [](gpointer owned, GClosure*) { delete static_cast<Target*>(owned); }, G_CONNECT_DEFAULT);
  }
};

void StateRegistry::add(std::type_index type, std::shared_ptr<void> value) {
  if (values_.emplace(type, std::move(value)).second) return;
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const std::string type_name = status == 0 && readable != nullptr ? readable : type.name();
  std::free(readable);
  fail_process("state for type '" + type_name + "' is already managed");
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  const auto found = values_.find(type);
  return found == values_.end() ? nullptr : found->second;
}

Builder::Builder() {
  core::fill_random(bridge_key_);
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  parts_.setup = std::move(step);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_.window_event_handler = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_.command_handler = std::move(handler);
  return *this;
}

Builder& Builder::tray_backend(std::unique_ptr<TrayBackend> backend) {
  parts_.tray_backend = std::move(backend);
  return *this;
}

Result<std::unique_ptr<Application>, ShellError> Builder::build(AppContext context) {
  if (auto unsupported = unsupported_setting(context.security, context.switches)) {
    return unexpected(ShellError{ShellError::Kind::UnsupportedSetting, std::string(*unsupported)});
  }
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = g_getenv("DISPLAY");
    return unexpected(
        ShellError{ShellError::Kind::DisplayUnavailable, display == nullptr ? "" : display});
  }
  const Json plugin_settings = std::move(context.plugin_settings);
  const std::span<const manifest::PageScript> page_scripts = context.page_scripts;
  const bool freeze_prototype = context.security.freeze_prototype;
  auto fatal_error = std::move(context.fatal_error);
  if (!parts_.tray_backend) parts_.tray_backend = make_app_indicator_tray();
  auto app = std::make_unique<Application>(std::move(parts_), std::move(context),
                                           bridge_world_name(bridge_key_));
  // Before any page loads, so that no remote page loads before it is done.
  app->clearing_ = ServiceWorkerClearing::prepare(
      app->web_context_.get(), fatal_error ? std::move(fatal_error) : [](const ShellError& error) {
        fail_process(error.message());
      });
  auto initialised = app->initialise_plugins(plugin_settings, page_scripts);
  if (!initialised) return unexpected(initialised.error());
  // Last, so that the shell's own scripts have built their objects before it.
  if (freeze_prototype) app->page_scripts_ += "Object.freeze(Object.prototype);\n";
  return app;
}

Application::Application(AppParts parts, AppContext context, std::string bridge_world)
    : parts_(std::move(parts)),
      initial_windows_(std::move(context.windows)),
      gate_(std::move(context.gate)),
      download_policy_(std::move(context.download_policy)),
      download_chooser_(context.choose_download_destination
                            ? std::move(context.choose_download_destination)
                            : save_dialog_chooser()),
      default_window_icon_(std::move(context.default_window_icon)),
      bridge_world_(std::move(bridge_world)),
      web_context_(webkit_web_context_new()),
      loop_(g_main_loop_new(nullptr, FALSE)),
      requests_([this](const PageId& page, BridgeRequest request,
                       Result<Payload, std::string> payload, std::shared_ptr<Responder> responder) {
        run_call(page, std::move(request), std::move(payload), std::move(responder));
      }) {
  // The main window renders the service's remote page: its web processes run confined
  // (bubblewrap), so a compromised renderer cannot reach the user's files or keyring.
  webkit_web_context_set_sandbox_enabled(web_context_.get(), TRUE);
  register_page_scheme(web_context_.get(), std::move(context.pages));
  // Left alone, WebKit saves every download into the user's folders under the name the
  // server chose, replacing what is there.
  g_signal_connect(web_context_.get(), "download-started",
                   reinterpret_cast<GCallback>(on_download_started), this);
}

Result<void, ShellError> Application::initialise_plugins(
    const Json& settings, std::span<const manifest::PageScript> page_scripts) {
  for (const auto& plugin : parts_.plugins) {
    const auto section =
        settings.is_object() ? settings.find(std::string(plugin->name())) : settings.end();
    auto initialised = plugin->initialise(*this, section == settings.end() ? Json() : *section);
    if (!initialised) return initialised;
  }
  for (const manifest::PageScript script : page_scripts) {
    const std::string_view owner = page_script_owner(script);
    for (const auto& plugin : parts_.plugins) {
      const bool named_elsewhere =
          std::ranges::any_of(page_scripts, [&](manifest::PageScript other) {
            return other != manifest::PageScript::CoreBridge &&
                   page_script_owner(other) == plugin->name();
          });
      if (owner.empty() ? !named_elsewhere : plugin->name() == owner)
        page_scripts_ += plugin->page_script();
    }
  }
  return {};
}

Application::~Application() {
  g_signal_handlers_disconnect_by_data(web_context_.get(), this);
  // Windows hold trampolines that point back here.
  while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->gtk_window()));
}

int Application::run() {
  for (const WindowSettings& settings : initial_windows_) {
    auto made = create_window(settings);
    if (!made) fail_process("Failed to setup app: " + made.error().message());
  }
  if (parts_.setup) {
    auto done = parts_.setup(*this);
    if (!done) fail_process("Failed to setup app: " + done.error().message());
    parts_.setup = nullptr;
  }
  if (!exit_requested_) g_main_loop_run(loop_.get());
  leave_every_page();
  // The process ends without destructors: the tray takes its icon and its temporary
  // files away now.
  parts_.tray_backend.reset();
  return exit_code_;
}

void Application::exit(int code) {
  post_to_main([this, code] { end_loop(code, false); });
}

void Application::restart() {
  post_to_main([this] { end_loop(0, true); });
}

void Application::end_loop(int code, bool restart) {
  // The first request decides how the run ends.
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  restart_requested_ = restart;
  g_main_loop_quit(loop_.get());
}

WebViewWindow* Application::window(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

std::vector<std::string> Application::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

bool Application::gate_allows(std::string_view window_label, std::string_view command) const {
  const WebViewWindow* caller = window(window_label);
  if (caller == nullptr || !gate_) return false;
  return !gate_(CallOrigin{command, window_label, caller->committed_uri()}).has_value();
}

WebViewWindow* Application::window_showing(WebKitWebView* web_view) const {
  for (const auto& [label, window] : windows_) {
    if (window->web_view() == web_view) return window.get();
  }
  return nullptr;
}

// Decided on the document committed in the main frame of the web view the download came
// from, whichever frame started it: a page may not save files through a frame it holds.
void Application::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<Application*>(data);
  const WebViewWindow* source = app->window_showing(webkit_download_get_web_view(download));
  if (source == nullptr || !app->download_policy_ ||
      !app->download_policy_(source->label(), source->committed_uri())) {
    refuse_download(download);
    return;
  }
  save_download_where_chosen(download, app->download_chooser_);
}

Result<WebViewWindow*, ShellError> Application::create_window(const WindowSettings& settings) {
  if (window(settings.label) != nullptr)
    return unexpected(ShellError{ShellError::Kind::WindowLabelTaken, settings.label});

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  install_bridge(
      content.get(), bridge_world_, page_scripts_,
      [this, label = settings.label](BridgeRequest request, std::shared_ptr<Responder> responder) {
        handle_call(label, std::move(request), std::move(responder));
      });
  auto* web_view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                   "user-content-manager", content.get(), nullptr));
  auto* gtk_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(gtk_window, settings.title.c_str());
  gtk_window_set_default_size(gtk_window, settings.size.width, settings.size.height);
  gtk_window_set_resizable(gtk_window, settings.resizable ? TRUE : FALSE);
  if (settings.min_size) set_min_size(gtk_window, *settings.min_size);
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(web_view));

  auto owned = std::make_unique<WebViewWindow>(settings.label, gtk_window, web_view);
  WebViewWindow* made = owned.get();
  if (settings.background) made->set_background(*settings.background);
  windows_.emplace(settings.label, std::move(owned));
  WindowSignals::connect(G_OBJECT(gtk_window), "delete-event",
                         reinterpret_cast<GCallback>(WindowSignals::on_delete), this,
                         settings.label);
  WindowSignals::connect(G_OBJECT(gtk_window), "destroy",
                         reinterpret_cast<GCallback>(WindowSignals::on_destroy), this,
                         settings.label);
  WindowSignals::connect(G_OBJECT(web_view), "load-changed",
                         reinterpret_cast<GCallback>(WindowSignals::on_load_changed), this,
                         settings.label);
  WindowSignals::connect(G_OBJECT(web_view), "decide-policy",
                         reinterpret_cast<GCallback>(WindowSignals::on_decide_policy), this,
                         settings.label);
  for (const auto& plugin : parts_.plugins) plugin->attach(*made);

  made->navigate(resolve_app_url(settings.url));
  if (settings.visible) made->show();
  return made;
}

bool Application::on_close_requested(WebViewWindow& window) {
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  if (parts_.window_event_handler) parts_.window_event_handler(window, event);
  return event.close_prevented;
}

void Application::on_window_destroyed(const std::string& label) {
  const auto found = windows_.find(label);
  if (found == windows_.end()) return;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  if (parts_.window_event_handler) parts_.window_event_handler(*found->second, event);
  on_page_left(found->second->page());
  events_.forget_window(label);
  windows_.erase(found);
}

WebViewWindow* Application::window_reached_from(std::string_view caller_label,
                                                std::string_view label) const {
  const WebViewWindow* caller = window(caller_label);
  if (caller == nullptr) return nullptr;
  if (label != caller_label && !manifest::is_local_page_url(caller->committed_uri()))
    return nullptr;
  return window(label);
}

std::vector<std::string> Application::window_labels_reached_from(
    std::string_view caller_label) const {
  std::vector<std::string> labels = window_labels();
  std::erase_if(labels, [&](const std::string& label) {
    return window_reached_from(caller_label, label) == nullptr;
  });
  return labels;
}

// Before the window shows another document, or goes.
void Application::on_page_left(const PageId& page) {
  if (page.document == 0) return;
  requests_.page_left(page);
  for (const auto& plugin : parts_.plugins) plugin->page_left(page);
}

// The process ends without destructors, so what pages made (tray icons on the desktop,
// downloaded packages) goes while the windows are still there.
void Application::leave_every_page() {
  for (const auto& [label, window] : windows_) on_page_left(window->page());
}

void Application::emit(std::string name, const Json& payload) {
  post_event(EventAudience{}, name, payload_text(payload));
}

void Application::emit_to(std::string window_label, std::string name, const Json& payload) {
  post_event(EventAudience{std::move(window_label), std::nullopt, std::nullopt}, name,
             payload_text(payload));
}

void Application::emit_to_page(const PageId& page, std::string name, const Json& payload) {
  post_event(EventAudience{page.window, std::nullopt, page}, name, payload_text(payload));
}

void Application::emit_from_page(std::string_view source_window,
                                 std::optional<std::string> target_window, std::string name,
                                 std::string payload_json) {
  const WebViewWindow* source = window(source_window);
  const std::string source_url = source == nullptr ? std::string() : source->committed_uri();
  EventAudience audience{std::move(target_window), std::nullopt, std::nullopt};
  // A page whose origin cannot be told reaches no window at all.
  if (!manifest::is_local_page_url(source_url))
    audience.origin = page_origin(source_url).value_or("");
  post_event(std::move(audience), name, payload_json);
}

void Application::post_event(EventAudience audience, const std::string& name,
                             const std::string& payload_json) {
  post_to_main([this, audience = std::move(audience), name,
                delivery = "{\"event\":" + payload_text(Json(name)) + ",\"payload\":" +
                           payload_json + "}"] { deliver_event(audience, name, delivery); });
}

void Application::deliver_event(const EventAudience& audience, const std::string& name,
                                const std::string& delivery_json) const {
  for (const auto& [label, window] : windows_) {
    if (audience.window_label && label != *audience.window_label) continue;
    if (audience.origin && page_origin(window->committed_uri()) != audience.origin) continue;
    if (audience.page && window->page() != *audience.page) continue;
    for (const std::string& document : events_.listening_documents(label, name)) {
      emit_to_web_view(window->web_view(), bridge_world_, document, delivery_json);
    }
  }
}

Result<void, ShellError> Application::build_tray(TraySpec spec) {
  menu_event_handler_ = std::move(spec.on_menu_event);
  tray_icon_handlers_.emplace_back(spec.id, std::move(spec.on_icon_event));
  TrayBackend::Events events{[this](std::string_view item_id) { deliver_menu_event(item_id); },
                             [this, id = spec.id](const TrayIconEvent& event) {
                               for (const auto& [tray_id, handler] : tray_icon_handlers_) {
                                 if (tray_id == id && handler) handler(event);
                               }
                             }};
  return parts_.tray_backend->show(spec, std::move(events));
}

bool Application::reserves_tray_id(std::string_view id) const {
  return std::ranges::any_of(tray_icon_handlers_,
                             [id](const auto& entry) { return tray_id_imitates(id, entry.first); });
}

void Application::deliver_menu_event(std::string_view item_id) {
  if (menu_event_handler_) menu_event_handler_(item_id);
}

void Application::handle_call(const std::string& window_label, BridgeRequest request,
                              std::shared_ptr<Responder> responder) {
  const std::string& command = request.command;
  const WebViewWindow* caller = window(window_label);
  const std::string page_url = caller == nullptr ? std::string() : caller->committed_uri();
  const CallOrigin origin{command, window_label, page_url};
  if (!gate_) {
    responder->reject(
        manifest::CallRefusal{manifest::CallRefusal::Kind::NotAllowedByAcl, command}.message());
    return;
  }
  // Decided on the command's name alone: a call the page may not make costs no parsing.
  if (auto refusal = gate_(origin)) {
    responder->reject(*refusal);
    return;
  }
  requests_.admit(caller == nullptr ? PageId{window_label, 0} : caller->page(), std::move(request),
                  std::move(responder));
}

void Application::run_call(const PageId& page, BridgeRequest request,
                           Result<Payload, std::string> payload,
                           std::shared_ptr<Responder> responder) {
  const std::string& command = request.command;
  if (!payload) {
    responder->reject(payload.error());
    return;
  }
  // Arguments parsed on another thread may come back after their page has gone: the call
  // must not act for the page that replaced it.
  const WebViewWindow* caller = window(page.window);
  if (caller == nullptr || caller->page() != page) {
    responder->reject(kPageLeftText);
    return;
  }
  Invocation invocation(command, page.window, std::move(*payload), this, responder,
                        std::move(request.document));
  // The last barrier: the arguments are the page's, and nothing a command does with them
  // may end the program. The call is answered and the program goes on.
  try {
    if (command.starts_with("plugin:")) {
      route_plugin_call(std::move(invocation));
    } else if (!parts_.command_handler || !parts_.command_handler(std::move(invocation))) {
      responder->reject(not_found_text(command));
    }
  } catch (const std::exception& error) {
    responder->reject(command_failed_text(command, error.what()));
  } catch (...) {
    responder->reject(command_failed_text(command, std::nullopt));
  }
}

// A call that no plug-in takes is named in full, as the page sent it, so the page can
// tell which of its calls went nowhere.
void Application::route_plugin_call(Invocation invocation) {
  const std::string name = plugin_name_of(invocation.command());
  const std::string not_found = not_found_text(invocation.command());
  for (const auto& plugin : parts_.plugins) {
    if (plugin->name() != name) continue;
    const std::string command = plugin_command_of(invocation.command());
    if (!plugin->handle(command, invocation)) invocation.reject(not_found);
    return;
  }
  invocation.reject(not_found);
}

}  // namespace lumra::shell
