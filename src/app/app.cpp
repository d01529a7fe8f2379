#include "app/app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/hand_over.h"
#include "app/handlers.h"
#include "commands/command_threads.h"
#include "commands/update_commands.h"
#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/engine/staged_file.h"
#include "lumra/manifest/app_manifest.h"
#include "lumra/manifest/deployment.h"
#include "lumra/manifest/ui_page_table.h"
#include "services/bootstrap/verified_state.h"
#include "services/fs/atomic_file.h"
#include "services/http/http_client.h"
#include "services/transfer/download_folders.h"
#include "services/update/restart.h"
#include "services/update/updater.h"
#include "services/vault/drop_worker.h"
#include "services/vault/layout.h"
#include "shell/page_api/app_module.h"
#include "shell/page_api/chosen_files.h"
#include "shell/page_api/dialog_plugin.h"
#include "shell/page_api/event_module.h"
#include "shell/page_api/image_plugin.h"
#include "shell/page_api/menu_plugin.h"
#include "shell/page_api/notification_plugin.h"
#include "shell/page_api/path_plugin.h"
#include "shell/page_api/resources_plugin.h"
#include "shell/page_api/tray_plugin.h"
#include "shell/page_api/updater_plugin.h"
#include "shell/page_api/webview_module.h"
#include "shell/page_api/window_module.h"
#include "shell/resource_table.h"
#include "shell/tray.h"

namespace lumra::app {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Steps that must come before anything else: every thread and child process started
// later (the web view's helpers, the folder opener) inherits them. Failures are
// harmless and ignored.
void harden_process() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  (void)setrlimit(RLIMIT_CORE, &no_core);
}

struct ContextJob {
  manifest::EmbeddedPageTable pages;
  std::optional<manifest::AppManifest> manifest;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->manifest = manifest::build_app_context(job->pages);
  return nullptr;
}

// The manifest is built on a thread with a stack of its own size, independent of the
// main thread's limit.
manifest::AppManifest build_context_on_large_stack(manifest::EmbeddedPageTable pages) {
  ContextJob job{pages, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0)
    shell::fail_process(std::string("unable to create thread with 8MiB stack: ") +
                        std::strerror(failed));
  pthread_join(thread, nullptr);
  return std::move(*job.manifest);
}

std::vector<shell::WindowSettings> startup_windows(const manifest::AppManifest& manifest) {
  // #0e252b, the middle stop of the body's radial gradient in ui/index.html and the
  // colour over most of the window, so the first frames already look like the start
  // page. Change the two together.
  constexpr GdkRGBA kStartPageBackground{0x0e / 255.0, 0x25 / 255.0, 0x2b / 255.0, 1.0};
  std::vector<shell::WindowSettings> windows;
  for (const manifest::WindowConfig& config : manifest.windows) {
    if (!config.create) continue;
    shell::WindowSettings settings;
    settings.label = std::string(config.label);
    settings.url = std::string(config.url);
    settings.title = std::string(config.title);
    settings.size = {static_cast<int>(config.size.width), static_cast<int>(config.size.height)};
    if (config.min_size) {
      settings.min_size = shell::Size{static_cast<int>(config.min_size->width),
                                      static_cast<int>(config.min_size->height)};
    }
    settings.resizable = config.resizable;
    settings.visible = config.visible;
    settings.background = kStartPageBackground;
    windows.push_back(std::move(settings));
  }
  return windows;
}

shell::PageResolver page_resolver(manifest::EmbeddedPageTable pages) {
  return [pages](std::string_view uri) { return manifest::resolve_page_request(pages, uri); };
}

shell::PermissionGate permission_gate(manifest::AppCapability capability) {
  return [capability](const shell::CallOrigin& origin) -> std::optional<std::string> {
    // The bridge accepts calls from the top document alone, so the caller is the main
    // frame of its web view.
    const manifest::Caller caller{origin.window_label, origin.page_url, true};
    auto target = capability.check_call(origin.command, caller);
    if (!target) return target.error().message();
    return std::nullopt;
  };
}

// Downloads are saved for the program's own pages and for the remote pages that the grant
// admits in their window; every other page's download is refused.
shell::DownloadPolicy download_policy(manifest::AppCapability capability) {
  return [capability](std::string_view window_label, std::string_view page_url) {
    if (manifest::is_local_page_url(page_url)) return true;
    const manifest::Caller caller{window_label, page_url, true};
    return std::ranges::any_of(capability.allowed_commands,
                               [&](const manifest::CommandGrant& grant) {
                                 return capability.grants(grant.command, caller);
                               });
  };
}

shell::AppIdentity app_identity(const manifest::ProductIdentity& identity) {
  const services::InstallTarget installed =
      services::detect_install_target(std::getenv("APPIMAGE"));
  return {std::string(identity.product_name), std::string(identity.version),
          std::string(identity.identifier),
          std::string(services::package_kind_name(installed.kind))};
}

shell::Json plugin_settings(const manifest::PluginSettings& plugins) {
  shell::Json endpoints = shell::Json::array();
  for (std::string_view endpoint : plugins.updater.endpoints)
    endpoints.push_back(std::string(endpoint));
  shell::Json updater = shell::Json::object();
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = std::string(plugins.updater.pubkey);
  shell::Json settings = shell::Json::object();
  settings["updater"] = std::move(updater);
  return settings;
}

// A fault that leaves the program nothing to run, told on standard error.
[[noreturn]] void fail_to_run(const shell::ShellError& error) {
  if (error.kind == shell::ShellError::Kind::DisplayUnavailable)
    shell::fail_process(error.message());
  shell::fail_process("error while running Lumra Desktop: " + error.message());
}

shell::AppContext shell_context(const manifest::AppManifest& manifest,
                                shell::DownloadDestinationChooser choose_download_destination) {
  const manifest::RgbaImage& icon = manifest.default_window_icon;
  return shell::AppContext{
      startup_windows(manifest),
      page_resolver(manifest.pages),
      permission_gate(manifest.capability),
      download_policy(manifest.capability),
      std::move(choose_download_destination),
      plugin_settings(manifest.plugins),
      shell::RgbaImage{static_cast<int>(icon.width), static_cast<int>(icon.height),
                       std::vector<std::uint8_t>(icon.pixels.begin(), icon.pixels.end())},
      manifest.global_api_scripts,
      manifest.security,
      manifest.app,
      fail_to_run,
  };
}

void reopen_on_dev_null(int descriptor) {
  if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) return;
  // open() takes the lowest free descriptor, which is this one.
  (void)open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

// After an installed update the program starts again as a new process. This process is
// ending and has no window left, so a restart that fails can only be told on standard error.
void start_again() {
  const auto started = services::start_updated_program(
      services::detect_install_target(std::getenv("APPIMAGE")), LUMRA_INSTALLED_EXECUTABLE);
  if (!started) {
    std::fprintf(stderr, "Lumra Desktop could not start again after the update: %s\n",
                 started.error().c_str());
  }
}

static_assert(manifest::kBootstrapPubkey.size() == 43,
              "the bootstrap key is 32 bytes of unpadded base64url");

services::BootstrapClientSettings default_bootstrap_settings() {
  return services::BootstrapClientSettings{
      std::string(manifest::kChatOrigin) + "/api/client/v1/bootstrap",
      std::string(manifest::kBootstrapPubkey),
      "LumraDesktop/" + std::string(manifest::kVersion),
      std::chrono::seconds(12),
      services::bootstrap_cache_path(std::getenv("HOME")),
      services::HttpTrust{},  // https only, the compiled-in web roots
  };
}

// How long quitting waits for the drop-folder worker to finish a sealing under way. Its
// steps are safe to cut at any point, so this only spares a keyring entry left without
// its vault file.
constexpr std::chrono::milliseconds kDropWorkerGrace{2000};
// How long quitting waits for spawned commands once their transfers are cancelled, so
// that they remove their own partial output and answer; a cancelled transfer ends within
// about a second, and an upload's retries add little more.
constexpr std::chrono::milliseconds kCommandGrace{3000};

// The drop-folder worker of this process, once the setup step started it. Set and read
// on the main thread only.
std::shared_ptr<services::DropWorkerStop>& drop_worker() {
  static std::shared_ptr<services::DropWorkerStop> stop;
  return stop;
}

// The folders downloads were saved into may sit on a network share that is slow or gone,
// so the start does not wait for their sweep; only where no thread can be had does it.
void sweep_download_folders(std::filesystem::path list_file) {
  try {
    std::thread([list_file] { services::remove_download_leftovers(list_file); }).detach();
  } catch (const std::system_error&) {
    services::remove_download_leftovers(list_file);
  }
}

// What earlier runs that ended without cleaning up (a crash, a power cut) left: staged
// files in the vault's folders and in the folders downloads were saved into, temporaries
// of the program's state files, and the updater's and the tray's folders in the temporary
// folder. What a running instance still uses is locked, and stays.
void remove_leftovers_of_earlier_runs(const std::filesystem::path& vault_root) {
  for (const std::string_view folder :
       {services::kInboxFolder, services::kVaultFolder, services::kDropFolder}) {
    core::remove_leftovers(vault_root / folder, core::TemporaryKind::File,
                           core::StagedFile::is_hidden_name);
  }
  const char* home = std::getenv("HOME");
  for (const std::filesystem::path& state_file :
       {services::download_folders_file(home), services::bootstrap_cache_path(home)}) {
    services::remove_stale_temporaries(state_file);
  }
  sweep_download_folders(services::download_folders_file(home));
  core::remove_leftovers(
      core::temp_directory(), core::TemporaryKind::Folder, [](std::string_view name) {
        return core::TemporaryFolder::is_name_of(name, services::kUpdateFolderPrefix) ||
               core::TemporaryFolder::is_name_of(name, shell::kTrayFolderPrefix);
      });
}

// The setup step's vault part. A layout that cannot be made is passed over in silence and
// leaves this process without a drop-folder worker; the commands that need the folders
// try again for themselves. The worker is started only after the layout succeeded and the
// leftovers of earlier runs are gone, on the root just laid out.
void prepare_vault() {
  std::filesystem::path root = services::vault_root_dir();
  const bool laid_out = services::ensure_vault_layout(root).has_value();
  remove_leftovers_of_earlier_runs(root);
  if (!laid_out) return;
  auto started = services::start_drop_folder_worker(std::move(root));
  if (!started) shell::fail_process("failed to spawn thread");
  drop_worker() = std::move(*started);
}

// Whether the program was started with the signal ignored, as nohup starts it.
bool inherited_ignored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// SIGTERM, SIGINT and SIGHUP (the terminal or session that started the program went) quit
// as the tray's quit does. GLib turns them into events of the loop, so nothing runs in a
// signal handler. One started to outlive its terminal keeps ignoring SIGHUP.
void quit_on_signals(shell::Application& app) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (signal == SIGHUP && inherited_ignored(signal)) continue;
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<shell::Application*>(data)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        &app);
  }
}

// Everything that may still write ends or is cut short, then every temporary still there
// goes: transfers and update downloads are cancelled, spawned commands get a short while
// to clean up after themselves, the drop-folder worker to finish a sealing. The home is
// given up before the temporaries go: each is locked, so a next start passes them by, and
// one in a folder on a share that hangs would keep the home as long as the share hangs.
// Whatever still runs after is cut short by the exit, but a thread waiting on such a share
// lingers until it answers.
void wind_down(HandOverWatch& home) {
  if (drop_worker()) drop_worker()->request();
  services::cancel_all_transfers();
  (void)commands::wait_for_command_threads(kCommandGrace);
  if (drop_worker()) (void)drop_worker()->wait_until_ended(kDropWorkerGrace);
  home.release();
  core::remove_live_temporaries();
}

}  // namespace

AppConfig default_app_config() {
  AppConfig config;
  config.pages = manifest::ui_page_table();
  config.bootstrap = default_bootstrap_settings();
  config.prepare_vault = prepare_vault;
  config.open_vault_folder = [] { (void)services::open_vault_folder(); };
  return config;
}

void prepare_process() {
  // These make WebKit serve a remote inspector on a local port, through which any local
  // user could script the local pages and call every command.
  for (const char* variable : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"})
    unsetenv(variable);
  std::signal(SIGPIPE, SIG_IGN);
  for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    reopen_on_dev_null(descriptor);
}

std::unique_ptr<shell::Application> build_application(AppConfig config) {
  harden_process();

  shell::Builder builder;
  builder.manage<HandOverWatch>(claim_home_or_hand_over())
      .manage<services::VerifiedBootstrapState>()
      .manage<services::BootstrapClient>(std::move(config.bootstrap))
      .plugin(shell::make_dialog_plugin())
      .plugin(std::make_unique<shell::NotificationPlugin>("Lumra"))
      .plugin(std::make_unique<shell::UpdaterPlugin>(
          commands::updater_plugin_commands(std::move(config.page_updater))))
      .manage<shell::ResourceTable>()
      .manage<shell::ChosenFiles>()
      .plugin(shell::make_image_plugin())
      .plugin(shell::make_resources_plugin())
      .plugin(shell::make_menu_plugin())
      .plugin(shell::make_tray_plugin())
      .setup([prepare_vault = std::move(config.prepare_vault),
              open_vault_folder = std::move(config.open_vault_folder)](shell::Application& app) {
        return setup_app(app, prepare_vault, open_vault_folder);
      })
      .on_window_event(on_main_window_event)
      .invoke_handler(
          [dispatcher = commands::Dispatcher(config.commands)](shell::Invocation invocation) {
            return dispatcher.handle_invoke(std::move(invocation));
          });
  if (config.tray) builder.tray_backend(std::move(config.tray));

  const manifest::AppManifest manifest = build_context_on_large_stack(config.pages);
  builder.plugin(shell::make_window_module())
      .plugin(shell::make_webview_module())
      .plugin(shell::make_event_module())
      .plugin(shell::make_app_module(app_identity(manifest.identity)))
      .plugin(shell::make_path_plugin(std::string(manifest.identity.identifier)));
  auto app = builder.build(shell_context(manifest, std::move(config.choose_download_destination)));
  if (!app) fail_to_run(app.error());
  (*app)->state<HandOverWatch>()->watch(**app);
  return std::move(*app);
}

void run_and_exit(std::unique_ptr<shell::Application> app) {
  quit_on_signals(*app);
  const int code = app->run();
  // A later start from now on, the program started again after an update among them, must
  // not hand over to this process, which is ending: the socket closes now, and such a start
  // waits for the lock, which wind_down gives up once nothing but removals is left to do.
  app->state<HandOverWatch>()->stop();
  wind_down(*app->state<HandOverWatch>());
  if (app->restart_requested()) start_again();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace lumra::app
