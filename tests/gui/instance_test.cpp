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
#include <vector>

#include "desktop_harness.h"
#include "program_run.h"
#include "services/instance/home_instance.h"
#include "support/folder_contents.h"
#include "support/temp_dir.h"
#include "support/vault_worker.h"
#include "test_commands.h"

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

TEST(Instance, ASecondStartBringsTheRunningProgramForwardAndEnds) {
  DesktopHarness first(kTestCommands);
  TempDir temp;
  first.run([&] {
    shell::WebViewWindow& main = first.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    main.hide();  // closed into the tray
    ProgramRun second(LUMRA_DESKTOP_BINARY, {}, first.home(), temp.path());
    expect_clean_exit(second);
    EXPECT_TRUE(wait_until([&] { return main.is_visible(); }));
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
