// The desktop program as main() composes it (its manifest, pages, command table and
// tray), reporting its main window's start page to startup_bench. The one change is
// where the start page's bootstrap fetch goes: a closed loopback port, so the benchmark
// never leaves the machine and the page settles on its offline state.

#include <utility>

#include "app/app.h"
#include "app/handlers.h"
#include "startup_probe.h"

namespace {

// Nothing listens on the discard port of a machine without inetd services: the fetch
// ends at once with a refused connection.
constexpr const char* kClosedLoopbackBootstrap = "http://127.0.0.1:9/api/client/v1/bootstrap";

}  // namespace

int main() {
  lumra::app::prepare_process();
  lumra::app::AppConfig config = lumra::app::default_app_config();
  config.bootstrap.bootstrap_url = kClosedLoopbackBootstrap;
  auto app = lumra::app::build_application(std::move(config));

  lumra::shell::Application* running = app.get();
  lumra::bench::StartUpReport report([running](int exit_code) { running->exit(exit_code); });
  struct Start {
    lumra::shell::Application* app;
    lumra::bench::StartUpReport* report;
  } start{running, &report};
  // The windows are made when the application starts running; this runs in the loop's
  // first turn, ahead of anything the new web view can deliver.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        const auto* started = static_cast<Start*>(data);
        if (lumra::shell::WebViewWindow* main = started->app->window(lumra::app::kMainWindow)) {
          started->report->watch(main->web_view());
        } else {
          started->report->fail("the program made no main window");
        }
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  lumra::app::run_and_exit(std::move(app));
}
