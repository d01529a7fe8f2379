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
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLaidOut = {"DropToEncrypt", "Inbox", "README-LUMRA.txt", "Vault"};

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
    EXPECT_EQ(fs::is_directory(root) ? names_in(root) : std::vector<std::string>{}, kLaidOut);
    tray->events.menu("drive");
    EXPECT_TRUE(wait_until([&] { return opener.ran(); }));
    app->exit(0);
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &scenario);
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(opener.arguments(), std::vector<std::string>{(home.path() / "Lumra").string()});
}

}  // namespace
}  // namespace lumra::testing_support
