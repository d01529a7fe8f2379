// The program's own set-up step lays the vault out at start, and the tray's "drive" item
// opens it through the desktop's folder opener (a stand-in here).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "desktop_harness.h"
#include "support/folder_contents.h"
#include "support/scoped_environment.h"
#include "support/stand_in_opener.h"
#include "support/temp_dir.h"
#include "support/vault_worker.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLaidOut = {"DropToEncrypt", "Inbox", "README-LUMRA.txt", "Vault"};

// Runs the application with `scenario` inside its loop, after the set-up step; gives the
// loop's exit code.
int run_in_loop(shell::Application& app, std::function<void()>& scenario) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &scenario);
  return app.run();
}

TEST(VaultSetup, StartUpLaysTheVaultOutAndDriveOpensIt) {
  TempDir home;
  const ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  const StandInOpener opener;
  auto tray = std::make_shared<RecordingTray::Record>();
  app::AppConfig config = app::default_app_config();
  // The start page's commands answer here, without a network.
  config.commands = kTestCommands;
  config.tray = std::make_unique<RecordingTray>(tray);
  auto app = app::build_application(std::move(config));

  // Inside the running loop, after the set-up step: the layout, then the menu item and a
  // bounded wait for the opener.
  std::function<void()> scenario = [&] {
    const fs::path root = home.path() / "Lumra";
    // The drop worker's hidden lock file may be there already.
    std::vector<std::string> visible;
    if (fs::is_directory(root)) {
      for (const std::string& entry : names_in(root)) {
        if (!entry.starts_with('.')) visible.push_back(entry);
      }
    }
    EXPECT_EQ(visible, kLaidOut);
    tray->events.menu("drive");
    EXPECT_TRUE(wait_until([&] { return opener.ran(); }));
    app->exit(0);
  };
  EXPECT_EQ(run_in_loop(*app, scenario), 0);
  EXPECT_EQ(opener.arguments(), std::vector<std::string>{(home.path() / "Lumra").string()});
}

TEST(VaultSetup, StartUpStartsTheDropFolderWorker) {
  // The worker stores keys in the keyring of whoever runs it.
  const char* throwaway = std::getenv("LUMRA_THROWAWAY_KEYRING");
  if (throwaway == nullptr || std::string_view(throwaway) != "1") {
    GTEST_FAIL() << "run through scripts/with-desktop-session, whose keyring is a throwaway one";
  }
  TempDir home;
  const ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  app::AppConfig config = app::default_app_config();
  config.commands = kTestCommands;
  config.tray = std::make_unique<RecordingTray>(std::make_shared<RecordingTray::Record>());
  auto app = app::build_application(std::move(config));

  const std::string name = "dropped-" + std::to_string(::getpid()) + ".txt";
  const fs::path vault = home.path() / "Lumra" / "Vault";
  std::function<void()> scenario = [&] {
    write_file(home.path() / "Lumra" / "DropToEncrypt" / name, "sealed by the worker");
    // Two scans 2 seconds apart see it unchanged.
    EXPECT_TRUE(wait_until([&] { return fs::exists(vault / (name + ".lumra")); }));
    app->exit(0);
  };
  EXPECT_EQ(run_in_loop(*app, scenario), 0);
  EXPECT_TRUE(
      poll_until([&] { return !fs::exists(home.path() / "Lumra" / "DropToEncrypt" / name); }));
  EXPECT_EQ(open_with_stored_key(vault, name + ".lumra"), "sealed by the worker");
  (void)services::keystore_delete(services::vault_key_account(name + ".lumra"));
}

}  // namespace
}  // namespace lumra::testing_support
