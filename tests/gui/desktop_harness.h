#pragma once

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "commands/update_commands.h"
#include "lumra/manifest/ui_page_table.h"
#include "shell/application.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {

// Spins the main loop until the condition holds; false when it still does not after a
// generous bound, so a broken run fails instead of hanging.
inline bool wait_until(const std::function<bool()>& condition, gint64 seconds = 30) {
  const gint64 give_up_at = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  // Wakes the loop now and then, so the bound is checked even when nothing happens.
  const guint ticker = g_timeout_add(100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool holds = condition();
  while (!holds && g_get_monotonic_time() <= give_up_at) {
    g_main_context_iteration(nullptr, TRUE);
    holds = condition();
  }
  g_source_remove(ticker);
  return holds;
}

// A tray without a tray host: records what the program put into it and fires its events.
class RecordingTray final : public shell::TrayBackend {
 public:
  struct Record {
    std::optional<shell::TraySpec> spec;
    Events events;
  };

  explicit RecordingTray(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  Result<void, shell::ShellError> show(const shell::TraySpec& spec, Events events) override {
    record_->spec = spec;
    record_->events = std::move(events);
    return {};
  }

 private:
  std::shared_ptr<Record> record_;
};

// The real program, built by start-up with a test command table and a recording tray, in
// a temporary HOME so WebKit's data never touches the real one. A download destination
// chooser stands in for the save dialog when given, and an updater for the program's own
// in the pages' update commands.
class DesktopHarness {
 public:
  explicit DesktopHarness(std::span<const commands::CommandRow> commands,
                          services::BootstrapClientSettings bootstrap = {},
                          shell::DownloadDestinationChooser download_chooser = {},
                          commands::UpdaterSource page_updater = {})
      : DesktopHarness(std::make_shared<TempDir>(), commands, std::move(bootstrap),
                       std::move(download_chooser), std::move(page_updater)) {}

  // The program in the HOME of an earlier one (its home_folder()), as it starts again
  // after a restart: with everything WebKit kept there.
  DesktopHarness(std::shared_ptr<TempDir> home, std::span<const commands::CommandRow> commands,
                 services::BootstrapClientSettings bootstrap = {},
                 shell::DownloadDestinationChooser download_chooser = {},
                 commands::UpdaterSource page_updater = {})
      : home_(std::move(home)) {
    setenv("HOME", home_->path().c_str(), 1);
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) unsetenv(variable);
    app::AppConfig config;
    config.pages = manifest::ui_page_table();
    config.commands = commands;
    config.bootstrap = std::move(bootstrap);
    config.open_vault_folder = [this] { ++vault_folder_opened_; };
    config.tray = std::make_unique<RecordingTray>(tray_);
    config.choose_download_destination = std::move(download_chooser);
    config.page_updater = std::move(page_updater);
    app_ = app::build_application(std::move(config));
  }

  [[nodiscard]] shell::Application& app() { return *app_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_->path(); }
  [[nodiscard]] std::shared_ptr<TempDir> home_folder() const { return home_; }
  [[nodiscard]] RecordingTray::Record& tray() { return *tray_; }
  [[nodiscard]] int vault_folder_opened() const { return vault_folder_opened_; }

  [[nodiscard]] shell::WebViewWindow& main_window() {
    shell::WebViewWindow* window = app_->window("main");
    EXPECT_NE(window, nullptr);
    return *window;
  }

  // Runs the application with the scenario inside its loop; gives the loop's exit code.
  // A scenario that returns without quitting ends the loop with kScenarioEnded.
  static constexpr int kScenarioEnded = 77;
  int run(std::function<void()> scenario) {
    scenario_ = std::move(scenario);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<DesktopHarness*>(data);
          // An exception must not unwind through GLib's frames: it ends the scenario as a
          // failure that says what was thrown.
          try {
            self->scenario_();
          } catch (const std::exception& error) {
            ADD_FAILURE() << "the scenario ended by an exception: " << error.what();
          } catch (...) {
            ADD_FAILURE() << "the scenario ended by an exception that is no std::exception";
          }
          self->app_->exit(kScenarioEnded);
          return G_SOURCE_REMOVE;
        },
        this);
    return app_->run();
  }

 private:
  std::shared_ptr<TempDir> home_;
  std::shared_ptr<RecordingTray::Record> tray_ = std::make_shared<RecordingTray::Record>();
  int vault_folder_opened_ = 0;
  std::unique_ptr<shell::Application> app_;
  std::function<void()> scenario_;
};

// Waits until the window's main frame has committed an address starting with `prefix`
// and finished loading it.
inline bool wait_for_page(shell::WebViewWindow& window, const std::string& prefix) {
  return wait_until([&] {
    return window.committed_uri().starts_with(prefix) && webkit_web_view_is_loading(window.web_view()) == FALSE;
  });
}

// The message dialog GTK shows, once there is one.
inline GtkMessageDialog* find_message_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window != nullptr; window = window->next) {
    if (GTK_IS_MESSAGE_DIALOG(window->data) && gtk_widget_get_visible(GTK_WIDGET(window->data))) {
      found = GTK_MESSAGE_DIALOG(window->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Adds one HTML page at `path` to a server that is not started yet.
inline void add_page(LoopbackServer& server, const std::string& path, std::string html) {
  server.http.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& response) {
    response.set_content(html, "text/html");
  });
}

// Runs `body` as an async function in the page's own script world, awaiting a promise it
// returns; gives the result as JSON text, or "throw:" and the exception's text. The page
// writes the JSON itself: WebKit hands an object result over to this process in a form that
// does not keep the order of its keys. A script that does not answer within `seconds` is a
// failure of the test that names the script, and gives "timeout"; its late answer, if any,
// goes to an outcome that outlives the wait.
inline std::string run_js(WebKitWebView* web_view, const std::string& body, gint64 seconds = 30) {
  struct Outcome {
    bool done = false;
    std::string text;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::string stringified =
      "const result = await (async () => {\n" + body + "\n})();\n"
      "return result === undefined ? undefined : JSON.stringify(result);";
  webkit_web_view_call_async_javascript_function(
      web_view, stringified.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out.text = std::string("throw:") + error->message;
          g_error_free(error);
        } else {
          gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_string(value);
          out.text = json == nullptr ? "undefined" : json;
          g_free(json);
          g_object_unref(value);
        }
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!wait_until([&] { return outcome->done; }, seconds)) {
    constexpr std::size_t kShown = 300;
    ADD_FAILURE() << "the page's script did not answer within " << seconds << " s: "
                  << body.substr(0, kShown) << (body.size() > kShown ? "…" : "");
    return "timeout";
  }
  return outcome->text;
}

// Sends the window to `url`; false when the page there does not load. A load that fails
// also ends with `url` as the web view's address, while the document is its error page at
// about:blank, so the document's own address is asked as well.
inline bool navigate_to_page(shell::WebViewWindow& window, const std::string& url) {
  window.navigate(url);
  return wait_for_page(window, url) &&
         run_js(window.web_view(), "return location.href;") == shell::Json(url).dump();
}

// Sends the window on from the start page it opens with to `url`; false when either page
// does not load.
inline bool leave_start_page_for(shell::WebViewWindow& window, const std::string& url) {
  return wait_for_page(window, "lumra://localhost/index.html") && navigate_to_page(window, url);
}

// The page's script makes `call` `times` times at once and counts each outcome: what
// `made` gives for the value it resolves with, or the refusal's text. Gives the counts as
// JSON text: {outcome: count}.
inline std::string count_concurrent_outcomes(WebKitWebView* web_view, int times,
                                             const std::string& call,
                                             const std::string& made = "() => 'made'",
                                             gint64 seconds = 30) {
  return run_js(web_view,
                "const outcomes = await Promise.all(Array.from({length: " + std::to_string(times) +
                    "}, () => " + call + ".then(" + made +
                    ", e => String(e))));"
                    "const seen = {}; for (const o of outcomes) seen[o] = (seen[o] || "
                    "0) + 1; return seen;",
                seconds);
}

// A bridge call from the page, settled into {"ok":…,"value"|"error":…} as the page's own
// JSON text, so key order is the order the page received.
inline std::string invoke_from_page(WebKitWebView* web_view, const std::string& command, const std::string& args_js) {
  const std::string settled =
      run_js(web_view, "return JSON.stringify(await NativeBridge.core.invoke(" + shell::Json(command).dump() + ", " +
                           args_js + ").then(v => ({ok: true, value: v}), e => ({ok: false, error: e})));");
  const shell::Json text = shell::Json::parse(settled, nullptr, false);
  return text.is_string() ? text.get<std::string>() : settled;
}

}  // namespace lumra::testing_support
