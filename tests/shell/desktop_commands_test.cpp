// The drive and vault-listing commands through the program's own dispatcher, in a
// temporary HOME, with a stand-in folder opener.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "shell/invocation.h"
#include "support/folder_contents.h"
#include "support/scoped_environment.h"
#include "support/stand_in_opener.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// The answer of an inline command, given before the dispatcher returns.
shell::Answer call(const std::string& command, Json arguments = Json::object()) {
  // Catching the answer in a local works only because inline commands deliver before handle_invoke
  // returns, which the check below confirms.
  std::optional<shell::Answer> answer;
  // The deliver callback writes into this function's optional by reference, so the responder must
  // deliver before the call returns.
  auto responder = std::make_shared<shell::Responder>(
      command, [&](shell::Answer given) { answer = std::move(given); });
  // handle_invoke gives true when the name is in the command table; false would mean the
  // dispatcher left the call to the shell.
  EXPECT_TRUE(commands::Dispatcher(commands::command_table())
                  .handle_invoke(shell::Invocation(command, "control", std::move(arguments),
                                                   nullptr, responder)));
  EXPECT_TRUE(answer.has_value()) << command;
  // Without an answer, a failing Answer is returned instead, so the test goes on to report its
  // mismatches.
  return answer.value_or(shell::Answer{false, "no answer"});
}

// Every path in the expected record is built from root, so a doubled separator anywhere would fail
// the comparison.
std::string info_json(const std::string& root, bool mounted) {
  return R"({"os":"linux","version":"0.1.2","nativeCore":true,"driveMounted":)" +
         std::string(mounted ? "true" : "false") + R"(,"driveLetter":null,"drivePath":")" + root +
         R"(","inboxPath":")" + root + R"(/Inbox","vaultPath":")" + root +
         R"(/Vault","dropPath":")" + root + R"(/DropToEncrypt"})";
}

// Sorted names expected directly inside the vault root once it is laid out, the readme included.
const std::vector<std::string> kLaidOut = {"DropToEncrypt", "Inbox", "README-LUMRA.txt", "Vault"};

TEST(DriveCommands, InfoMountAndUnmountAnswerTheRecordAndLayTheVaultOut) {
  TempDir home;
  // A trailing slash in HOME doubles no separator.
  const ScopedEnvironmentVariable home_variable("HOME", home.path().string() + "/");
  // root comes from the path without the slash, so the record must show single separators although
  // HOME ends in "/".
  const std::string root = (home.path() / "Lumra").string();
  for (const char* command : {"lumra_desktop_info", "lumra_drive_mount", "lumra_drive_unmount"}) {
    // Removing the root before each command shows that each one, info included, lays the folders
    // out by itself.
    fs::remove_all(root);
    // Arguments a command does not take are ignored.
    const shell::Answer answer = call(command, Json{{"ignored", 1}});
    EXPECT_TRUE(answer.ok) << command;
    EXPECT_EQ(answer.json, info_json(root, true)) << command;
    EXPECT_EQ(names_in(root), kLaidOut) << command;
  }
  // Unmounting removes nothing.
  write_file(fs::path(root) / "Vault" / "kept.lumra", "x");
  EXPECT_TRUE(call("lumra_drive_unmount").ok);
  EXPECT_TRUE(fs::exists(fs::path(root) / "Vault" / "kept.lumra"));
}

TEST(DriveCommands, ARootTakenByAFileCountsAsMountedButCannotBeMountedOrOpened) {
  TempDir home;
  const ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  const std::string root = (home.path() / "Lumra").string();
  write_file(root, "a file where the vault belongs");
  // JSON-encoded so that it compares directly with answer.json.
  const std::string not_a_folder = Json("Not a directory (os error 20)").dump();
  // Info and unmount still report mounted, because something exists at the root's path.
  EXPECT_EQ(call("lumra_desktop_info").json, info_json(root, true));
  EXPECT_EQ(call("lumra_drive_unmount").json, info_json(root, true));
  const shell::Answer mount = call("lumra_drive_mount");
  EXPECT_FALSE(mount.ok);
  EXPECT_EQ(mount.json, not_a_folder);
  const StandInOpener opener;
  const shell::Answer open = call("lumra_drive_open");
  EXPECT_FALSE(open.ok);
  EXPECT_EQ(open.json, not_a_folder);
  // When the root is not a folder, the opener never runs.
  EXPECT_FALSE(opener.ran());
}

TEST(DriveCommands, OpenStartsTheFolderOpenerOnTheVaultRoot) {
  TempDir home;
  const ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  {
    // The opener lives only inside this block, so the later call runs without it.
    const StandInOpener opener;
    const shell::Answer open = call("lumra_drive_open");
    EXPECT_TRUE(open.ok);
    EXPECT_EQ(open.json, "null");
    // The open answers before the opener has run, so the test polls up to 500 times at 10 ms,
    // about five seconds.
    for (int i = 0; i < 500 && !opener.ran(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The opener gets the vault root as its single argument.
    EXPECT_EQ(opener.arguments(), std::vector<std::string>{(home.path() / "Lumra").string()});
  }
  // Without any opener on the search path the start failure is the answer, after the
  // folders were made.
  fs::remove_all(home.path() / "Lumra");
  // With PATH set to the empty temporary home, no opener program can be found.
  const ScopedEnvironmentVariable no_path("PATH", home.path().string());
  const shell::Answer open = call("lumra_drive_open");
  EXPECT_FALSE(open.ok);
  EXPECT_EQ(open.json, Json("No such file or directory (os error 2)").dump());
  // The folders exist even though the open failed, since they are laid out before the opener is
  // started.
  EXPECT_EQ(names_in(home.path() / "Lumra"), kLaidOut);
}

TEST(VaultCommands, ListVaultAnswersNameAndSizeInByteOrder) {
  TempDir home;
  const ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  // A fresh HOME with no vault files gives the empty array.
  EXPECT_EQ(call("lumra_list_vault").json, "[]");
  write_file(home.path() / "Lumra" / "Vault" / "b.lumra", "12");
  // Byte order puts the upper-case "A" before "b"; the quotes in the name are escaped in the JSON,
  // and sizeBytes is the file's length.
  write_file(home.path() / "Lumra" / "Vault" / "A \"q\".lumra", "1");
  EXPECT_EQ(call("lumra_list_vault").json,
            R"([{"name":"A \"q\".lumra","sizeBytes":1},{"name":"b.lumra","sizeBytes":2}])");
}

TEST(VaultCommands, DecryptIsSpawnedAndTheTableHoldsAllEighteenCommands) {
  const auto rows = commands::command_table();
  // The row is found by projecting each CommandRow onto its name.
  const auto row = std::ranges::find(rows, std::string_view("lumra_decrypt_vault_file"),
                                     &commands::CommandRow::name);
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->runs, commands::Runs::Spawned);
  EXPECT_EQ(rows.size(), 18u);
}

}  // namespace
}  // namespace lumra::testing_support
