#pragma once

#include <functional>
#include <memory>
#include <span>

#include "commands/dispatcher.h"
#include "commands/update_commands.h"
#include "lumra/manifest/page_table.h"
#include "services/bootstrap/bootstrap_client.h"
#include "shell/application.h"
#include "shell/tray.h"

namespace lumra::app {

// The composition root: everything start-up wires together. The defaults are the real
// program; tests replace the pages, the command table or the tray.
struct AppConfig {
  manifest::EmbeddedPageTable pages;
  std::span<const commands::CommandRow> commands = commands::command_table();
  // Where the bootstrap is fetched and cached, and the key it must be signed with.
  services::BootstrapClientSettings bootstrap;
  // Makes the vault folders and, when that succeeds, starts the drop-folder worker.
  std::function<void()> prepare_vault;
  // Opens the vault folder in the desktop's file manager (tray item "drive").
  std::function<void()> open_vault_folder;
  // None: the desktop's AppIndicator.
  std::unique_ptr<shell::TrayBackend> tray;
  // Where a page's download is saved; none: the desktop's save dialog.
  shell::DownloadDestinationChooser choose_download_destination;
  // The updater of the pages' update commands; none: the program's own feed and key.
  commands::UpdaterSource page_updater;
};

// The program's own configuration: the embedded pages and every command.
[[nodiscard]] AppConfig default_app_config();

// Drops the environment's WebKit inspector servers, ignores SIGPIPE and puts /dev/null in place of
// closed standard descriptors, so a write to a closed pipe fails with an error instead of ending
// the process and no file the program opens lands on descriptor 0, 1 or 2.
void prepare_process();

// Hardens the process, claims the home (a later start for a home whose program runs hands
// over to it and ends here with 0, see claim_home_or_hand_over), registers everything in
// order, builds the manifest on a thread with an 8 MiB stack and builds the application.
// Every failure ends the process with its message on standard error.
[[nodiscard]] std::unique_ptr<shell::Application> build_application(AppConfig config);

// Runs the application until exit is requested (SIGTERM, SIGINT and SIGHUP request it too), then
// cancels transfers, gives running commands and the drop-folder worker a short while to
// end, removes every temporary of the process that is still there and ends the process
// with the loop's exit code, without static destructors that detached threads could race.
[[noreturn]] void run_and_exit(std::unique_ptr<shell::Application> app);

}  // namespace lumra::app
