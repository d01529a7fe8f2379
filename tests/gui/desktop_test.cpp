// The program as a tray application: start page in "main", close-to-tray, the tray menu
// and the control-center window, and quit with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "desktop_harness.h"
#include "program_run.h"
#include "services/bootstrap/verified_state.h"
#include "support/folder_contents.h"
#include "support/temp_dir.h"
#include "test_commands.h"
#include "tray_host.h"

namespace lumra::testing_support {
namespace {

int count_toplevels_titled(const std::string& title) {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    const gchar* window_title = gtk_window_get_title(GTK_WINDOW(item->data));
    if (window_title != nullptr && title == window_title) ++count;
  }
  g_list_free(toplevels);
  return count;
}

TEST(Desktop, StartsOnTheStartPageLivesInTheTrayAndQuitsWithZero) {
  DesktopHarness desktop(kTestCommands);
  const int code = desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    EXPECT_EQ(run_js(main.web_view(), "return document.title;"), "\"Lumra\"");
    EXPECT_STREQ(gtk_window_get_title(main.gtk_window()), "Lumra Chat \u2014 Velkor");
    EXPECT_TRUE(main.is_visible());
    // Every run starts without a verified bootstrap.
    const auto verified = desktop.app().state<services::VerifiedBootstrapState>();
    ASSERT_NE(verified, nullptr);
    EXPECT_FALSE(verified->snapshot().has_value());

    // The tray as the setup step built it.
    ASSERT_TRUE(desktop.tray().spec.has_value());
    const shell::TraySpec& tray = *desktop.tray().spec;
    EXPECT_EQ(tray.id, "lumra-tray");
    EXPECT_EQ(tray.tooltip, "Lumra Chat \u2014 Velkor (API v1 Verified)");
    ASSERT_EQ(tray.menu.size(), 4U);
    const std::pair<const char*, const char*> items[] = {
        {"open", "Open Lumra Chat"},
        {"control", "Lumra Control Center (API v1 & ~/Lumra)"},
        {"drive", "Open Lumra Folder (~/Lumra)"},
        {"quit", "Quit Lumra"}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(tray.menu[i].id, items[i].first);
      EXPECT_EQ(tray.menu[i].text, items[i].second);
    }
    ASSERT_TRUE(tray.icon.has_value());
    EXPECT_EQ(tray.icon->width, 32);
    EXPECT_EQ(tray.icon->pixels.size(), 4096U);
    auto& events = desktop.tray().events;

    // Closing "main" only hides it; "open" brings it back.
    main.close();
    ASSERT_TRUE(wait_until([&] { return !main.is_visible(); }));
    EXPECT_EQ(desktop.app().window("main"), &main);
    events.menu("open");
    EXPECT_TRUE(main.is_visible());
    main.close();
    ASSERT_TRUE(wait_until([&] { return !main.is_visible(); }));

    // Only a released left click on the icon brings "main" back.
    using Icon = shell::TrayIconEvent;
    for (const Icon ignored : {Icon{Icon::Kind::Click, Icon::Button::Right, Icon::ButtonState::Up},
                               Icon{Icon::Kind::Click, Icon::Button::Left, Icon::ButtonState::Down},
                               Icon{Icon::Kind::DoubleClick, Icon::Button::Left, Icon::ButtonState::Up},
                               Icon{Icon::Kind::Enter, Icon::Button::Left, Icon::ButtonState::Up}}) {
      events.icon(ignored);
      EXPECT_FALSE(main.is_visible());
    }
    events.icon(Icon{Icon::Kind::Click, Icon::Button::Left, Icon::ButtonState::Up});
    EXPECT_TRUE(main.is_visible());

    // "control" opens one window and raises it the second time.
    const std::string control_title = "Lumra Desktop Control Center \u2014 API v1 & ~/Lumra";
    events.menu("control");
    shell::WebViewWindow* control = desktop.app().window("control");
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(gtk_window_get_title(control->gtk_window()), control_title);
    ASSERT_TRUE(wait_for_page(*control, "lumra://localhost/control-center.html"));
    events.menu("control");
    EXPECT_EQ(desktop.app().window("control"), control);
    EXPECT_EQ(count_toplevels_titled(control_title), 1);

    // Closing it destroys it; the program goes on.
    control->close();
    ASSERT_TRUE(wait_until([&] { return desktop.app().window("control") == nullptr; }));

    // Ids that differ in any byte do nothing; "drive" opens the vault folder.
    events.menu("Quit");
    events.menu("quit ");
    events.menu("drive");
    EXPECT_EQ(desktop.vault_folder_opened(), 1);

    events.menu("quit");
  });
  EXPECT_EQ(code, 0);
}

// A tray host that refuses an icon, as one still starting does, never hears of it again
// from the library; the program makes its tray icon again until the host takes it.
TEST(Desktop, ATrayIconTheTrayHostRefusedIsOfferedAgain) {
  TrayHost host(TrayHost::First::Refused);
  ASSERT_TRUE(wait_until([&] { return host.owned(); }));
  TempDir home;
  TempDir temp;
  TempDir place;
  const std::filesystem::path errors = place.path() / "errors";
  ProgramRun program(LUMRA_DESKTOP_BINARY, {}, home.path(), temp.path(), {}, errors);
  ASSERT_TRUE(wait_until([&] { return host.refused(program.pid()); }));
  EXPECT_TRUE(wait_until([&] { return host.registered_by(program.pid()); }, 60))
      << read_file(errors);
  EXPECT_NE(read_file(errors).find("tray icon is not shown: the tray host has not taken it; "
                                   "trying again"),
            std::string::npos)
      << read_file(errors);
  program.signal(SIGTERM);
  const std::optional<int> status = program.wait_for_end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

}  // namespace
}  // namespace lumra::testing_support
