// One program per home: a later start for a home whose program runs brings that program
// forward and ends, so one drop-folder worker seals the home's files; programs of other
// homes, on the same session bus, run on; and the program started again after an update
// comes back as a process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_harness.h"
#include "program_run.h"
#include "services/instance/home_instance.h"
#include "support/folder_contents.h"
#include "support/temp_dir.h"
#include "support/vault_worker.h"
#include "test_commands.h"
#include "tray_host.h"

// Last: Xlib's macros stay out of the headers above.
#include "startup_messages.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

fs::path state_folder(const fs::path& home) {
  return home / ".local" / "share" / "lumra-chat";
}

void expect_clean_exit(ProgramRun& run) {
  const std::optional<int> status = run.wait_for_end();
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// A text property of the window's X window, or none.
std::optional<std::string> x_property(shell::WebViewWindow& window, const char* name) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  if (gdk_window == nullptr) return std::nullopt;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (gdk_property_get(gdk_window, gdk_atom_intern(name, FALSE), GDK_NONE, 0, 1024, FALSE, &type,
                       &format, &length, &data) == FALSE ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  return text;
}

// A start by hand brings the window forward. Under focus-stealing prevention a window comes
// forward only with the token of the launch that asked for it, and the launcher waits until
// it hears that the launch ended: a later start passes its startup id on, and the running
// program's main window carries it as it comes forward and ends the launch.
TEST(Instance, ASecondStartBringsTheRunningProgramForwardWithItsStartupIdAndEnds) {
  DesktopHarness first(kTestCommands);
  TempDir temp;
  first.run([&] {
    shell::WebViewWindow& main = first.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    main.hide();  // closed into the tray
    ProgramRun by_hand(LUMRA_DESKTOP_BINARY, {}, first.home(), temp.path());
    expect_clean_exit(by_hand);
    EXPECT_TRUE(wait_until([&] { return main.is_visible(); }));
    EXPECT_EQ(x_property(main, "_NET_STARTUP_ID"), std::nullopt);

    main.hide();
    const StartupMessages launcher;
    const std::string id = "lumra-test/" + std::to_string(::getpid()) + "-0-host_TIME4242";
    ProgramRun launched(LUMRA_DESKTOP_BINARY, {}, first.home(), temp.path(),
                        {"DESKTOP_STARTUP_ID=" + id, "XDG_ACTIVATION_TOKEN=unused-on-x11"});
    expect_clean_exit(launched);
    EXPECT_TRUE(wait_until([&] { return main.is_visible(); }));
    EXPECT_EQ(x_property(main, "_NET_STARTUP_ID"), id);
    EXPECT_TRUE(wait_until([&] { return launcher.heard("remove: ID=\"" + id + "\""); }))
        << "the launcher was never told that its launch ended";
  });
}

// Two drop-folder workers on one vault sealed the same files under the same names, and
// lost some. The program of another home runs on beside them, on the same session bus.
TEST(Instance, TwoStartsOnOneHomeSealEachDroppedFileOnceAndLoseNone) {
  TempDir home;
  TempDir temp;
  TempDir other_home;
  TempDir other_temp;
  const fs::path drop = home.path() / "Lumra" / "DropToEncrypt";
  const fs::path vault = home.path() / "Lumra" / "Vault";
  ProgramRun first(LUMRA_DESKTOP_BINARY, {}, home.path(), temp.path());
  ProgramRun other(LUMRA_DESKTOP_BINARY, {}, other_home.path(), other_temp.path());
  ASSERT_TRUE(wait_until([&] {
    return fs::is_directory(drop) && fs::is_directory(other_home.path() / "Lumra" / "Vault");
  }));
  TempDir second_temp;
  ProgramRun second(LUMRA_DESKTOP_BINARY, {}, home.path(), second_temp.path());
  expect_clean_exit(second);

  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("instance-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".txt");
    write_file(drop / names.back(), "dropped file " + std::to_string(i));
  }
  const auto sealed = [&] {
    std::vector<std::string> expected;
    for (const std::string& name : names) expected.push_back(name + ".lumra");
    std::sort(expected.begin(), expected.end());
    return names_in(drop).empty() && names_in(vault) == expected;
  };
  EXPECT_TRUE(wait_until(sealed, 90))
      << names_in(drop).size() << " left, " << names_in(vault).size() << " in the vault";
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(open_with_stored_key(vault, names[i] + ".lumra"), "dropped file " + std::to_string(i))
        << names[i];
    (void)services::keystore_delete(services::vault_key_account(names[i] + ".lumra"));
  }
  for (ProgramRun* run : {&first, &other}) {
    run->signal(SIGTERM);
    expect_clean_exit(*run);
  }
}

// The restarted program must not hand over to the one that is ending, but take the home
// itself and answer later starts.
TEST(Instance, TheProgramStartedAgainAfterAnUpdateTakesTheHome) {
  TempDir home;
  TempDir temp;
  const fs::path lock = state_folder(home.path()) / "instance.lock";
  ProgramRun probe(LUMRA_QUIT_PROBE,
                   {"await NativeBridge.core.invoke('lumra_restart', {}); return 0;"}, home.path(),
                   temp.path());
  ASSERT_TRUE(wait_until([&] { return lock_holder(lock) != 0; }));
  const pid_t ending = lock_holder(lock);
  expect_clean_exit(probe);

  pid_t restarted = 0;
  ASSERT_TRUE(wait_until([&] {
    restarted = lock_holder(lock);
    return restarted != 0 && restarted != ending;
  })) << "no new process holds the home";
  auto asked = services::HomeInstance::claim(state_folder(home.path()), std::chrono::seconds(30));
  ::kill(restarted, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return has_ended(restarted); }));
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_TRUE(std::holds_alternative<services::HandedOver>(*asked));
}

// The socket of the session's bus, from its address "unix:path=…[,guid=…]"; empty when the
// bus is not at a path.
fs::path session_bus_socket() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  constexpr std::string_view kPrefix = "unix:path=";
  if (address == nullptr || !std::string_view(address).starts_with(kPrefix)) return {};
  const std::string_view rest = std::string_view(address).substr(kPrefix.size());
  return fs::path(std::string(rest.substr(0, rest.find(','))));
}

// What a run wrote to standard error from `offset` on.
std::string errors_since(const fs::path& file, std::size_t offset) {
  const std::string written = fs::exists(file) ? read_file(file) : std::string();
  return offset < written.size() ? written.substr(offset) : std::string();
}

// The program started again after an update once came back without its tray: the tray was
// made while the session bus was not had. Here the bus cannot be reached at all by the
// program started again as it makes its tray, while the ending program still uses its own
// connection; once the bus can be reached, the tray host takes the new program's tray icon.
TEST(Instance, TheProgramStartedAgainAfterAnUpdateComesBackWithItsTray) {
  TrayHost host;
  ASSERT_TRUE(wait_until([&] { return host.owned(); }));
  const fs::path bus = session_bus_socket();
  ASSERT_FALSE(bus.empty()) << "the session bus is not at a path";
  TempDir home;
  TempDir temp;
  TempDir place;
  const fs::path bus_link = place.path() / "bus";
  const fs::path errors = place.path() / "errors";
  fs::create_symlink(bus, bus_link);
  const fs::path lock = state_folder(home.path()) / "instance.lock";
  ProgramRun ending(
      LUMRA_QUIT_PROBE, {}, home.path(), temp.path(),
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_link.string(), "LUMRA_PROBE_TRAY=indicator"},
      errors);
  const pid_t ending_pid = ending.pid();
  ASSERT_TRUE(wait_until([&] { return host.registered_by(ending_pid); }))
      << "the tray host never took the first program's tray icon";

  fs::remove(bus_link);
  const std::size_t written = fs::exists(errors) ? fs::file_size(errors) : 0;
  ending.send("restart\n");
  expect_clean_exit(ending);
  pid_t restarted = 0;
  ASSERT_TRUE(wait_until([&] {
    restarted = lock_holder(lock);
    return restarted != 0 && restarted != ending_pid;
  })) << "no new process holds the home";
  // Told by the program, or by the indicator library in a program that does not watch.
  const bool told = wait_until([&] {
    const std::string said = errors_since(errors, written);
    return said.find("tray icon is not shown: the session bus cannot be reached") !=
               std::string::npos ||
           said.find("Unable to get the session bus") != std::string::npos;
  });
  fs::create_symlink(bus, bus_link);
  const bool taken = told && wait_until([&] { return host.registered_by(restarted); }, 60);
  ::kill(restarted, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return has_ended(restarted); }));
  ASSERT_TRUE(told) << errors_since(errors, written);
  EXPECT_TRUE(taken) << "the tray host never took the tray icon of the program started again:\n"
                     << errors_since(errors, written);
  EXPECT_NE(errors_since(errors, written).find("trying again"), std::string::npos);
}

// A program killed outright leaves its lock file and its socket behind, and neither may
// keep the next start from taking the home.
TEST(Instance, AStartAfterAKilledProgramTakesTheHome) {
  TempDir home;
  TempDir temp;
  const fs::path lock = state_folder(home.path()) / "instance.lock";
  ProgramRun killed(LUMRA_DESKTOP_BINARY, {}, home.path(), temp.path());
  ASSERT_TRUE(wait_until([&] { return lock_holder(lock) == killed.pid(); }));
  killed.signal(SIGKILL);
  ASSERT_TRUE(killed.wait_for_end());

  ProgramRun next(LUMRA_DESKTOP_BINARY, {}, home.path(), temp.path());
  ASSERT_TRUE(wait_until([&] { return lock_holder(lock) == next.pid(); }));
  auto asked = services::HomeInstance::claim(state_folder(home.path()), std::chrono::seconds(30));
  ASSERT_TRUE(asked.has_value()) << asked.error();
  EXPECT_TRUE(std::holds_alternative<services::HandedOver>(*asked));
  next.signal(SIGTERM);
  expect_clean_exit(next);
}

}  // namespace
}  // namespace lumra::testing_support
