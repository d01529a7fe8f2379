// The program as it runs for real, for the tests of how it ends: start-up with its vault,
// the tray's quit, SIGTERM, SIGINT and SIGHUP, and run_and_exit. What differs: a tray that records
// instead of showing (a line "quit" on standard input chooses its quit item) unless
// LUMRA_PROBE_TRAY is "indicator", one command that downloads boxes from plain-http loopback
// servers, one that restarts as an installed update does (so does a line "restart"), and a
// script, the first argument, that the start page runs once it has loaded. The program
// started again inherits the environment, and with it the kind of tray.
#include <glib-unix.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "commands/transfer_commands.h"
#include "desktop_harness.h"
#include "services/transfer/box_download.h"
#include "services/transfer/transfer_client.h"
#include "services/vault/names.h"

namespace lumra::testing_support {
namespace {

// lumra_download_file with every argument required and a client that speaks plain http.
Result<shell::Json, std::string> download_from_loopback(const shell::Invocation& invocation) {
  auto box_id = invocation.take_string("boxId");
  auto key_text = invocation.take_string("fileKeyB64url");
  auto dest_dir = invocation.take_string("destDir");
  auto base_url = invocation.take_string("baseUrl");
  if (!box_id || !key_text || !dest_dir || !base_url)
    return unexpected(std::string("bad arguments"));
  auto key = services::parse_vault_key(*key_text);
  if (!key) return unexpected(std::move(key.error()));
  auto transfer =
      services::build_transfer_client(*base_url, std::nullopt, {.allow_plain_http = true});
  if (!transfer) return unexpected(transfer.error().message());
  commands::ApplicationEvents events(*invocation.app());
  auto downloaded = services::download_from_box(
      *transfer, core::AesKey(key->span().data(), core::kAesKeyBytes), events, *box_id, *dest_dir);
  if (!downloaded) return unexpected(downloaded.error().message());
  return services::download_result_json(*downloaded);
}

// What an installed update ends with: the program ends and starts again.
Result<shell::Json, std::string> restart(const shell::Invocation& invocation) {
  invocation.app()->restart();
  return shell::Json();
}

constexpr commands::CommandRow kProbeCommands[] = {
    {"lumra_download_file", commands::Runs::Spawned, download_from_loopback},
    {"lumra_restart", commands::Runs::Inline, restart},
};

struct Probe {
  shell::Application* app;
  std::string script;
  std::shared_ptr<RecordingTray::Record> tray;
};

gboolean run_script_once_loaded(gpointer data) {
  const auto* probe = static_cast<Probe*>(data);
  shell::WebViewWindow* main = probe->app->window("main");
  if (main == nullptr || !main->committed_uri().starts_with("lumra://localhost/index.html") ||
      webkit_web_view_is_loading(main->web_view()) != FALSE) {
    return G_SOURCE_CONTINUE;
  }
  webkit_web_view_call_async_javascript_function(main->web_view(), probe->script.c_str(), -1,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  return G_SOURCE_REMOVE;
}

gboolean on_standard_input(gint fd, GIOCondition, gpointer data) {
  const auto* probe = static_cast<Probe*>(data);
  char buffer[64];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count <= 0) return G_SOURCE_REMOVE;
  const std::string_view line(buffer, static_cast<std::size_t>(count));
  if (line.starts_with("quit") && probe->tray->events.menu) probe->tray->events.menu("quit");
  if (line.starts_with("restart")) probe->app->restart();
  return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace lumra::testing_support

int main(int argc, char** argv) {
  using namespace lumra;
  using testing_support::Probe;
  app::prepare_process();
  app::AppConfig config = app::default_app_config();
  config.commands = testing_support::kProbeCommands;
  auto tray = std::make_shared<testing_support::RecordingTray::Record>();
  const char* tray_kind = std::getenv("LUMRA_PROBE_TRAY");
  if (tray_kind == nullptr || std::string_view(tray_kind) != "indicator")
    config.tray = std::make_unique<testing_support::RecordingTray>(tray);
  auto application = app::build_application(std::move(config));
  Probe probe{application.get(), argc > 1 ? argv[1] : "", tray};
  g_timeout_add(100, testing_support::run_script_once_loaded, &probe);
  g_unix_fd_add(STDIN_FILENO, G_IO_IN, testing_support::on_standard_input, &probe);
  app::run_and_exit(std::move(application));
}
