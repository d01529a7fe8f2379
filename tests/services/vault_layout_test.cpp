// The vault's root, its folders and README, and the folder opener, against temporary
// homes and a stand-in opener first on the search path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/vault/layout.h"
#include "support/folder_contents.h"
#include "support/scoped_environment.h"
#include "support/stand_in_opener.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

// Thirteen lines, each ended by CR LF; the backslashes are literal.
constexpr std::string_view kReadme =
    "=== LUMRA DRIVE (E2EE Virtual Drive) ===\r\n"
    "\r\n"
    "1. DropToEncrypt\\\r\n"
    "   Keo tha bat ky file nao vao thu muc nay: nhan lumra-core se tu dong\r\n"
    "   ma hoa thanh file .lumra v1 (AES-256-GCM + HKDF-SHA256), luu vao Vault\\\r\n"
    "   va xoa sach ban goc dang ro khoi DropToEncrypt\\.\r\n"
    "\r\n"
    "2. Vault\\\r\n"
    "   Kho chua cac file .lumra da ma hoa dau cuoi san sang gui qua Lumra Chat\r\n"
    "   hoac dong bo len Google Drive / OneDrive.\r\n"
    "\r\n"
    "3. Inbox\\\r\n"
    "   Noi luu cac file ban da tai va giai ma tu Lumra Chat.\r\n";

const std::vector<std::string> kLaidOut = {"DropToEncrypt", "Inbox", "README-LUMRA.txt", "Vault"};

// Polls the condition up to 500 times with 10 ms sleeps, so it gives up after roughly five
// seconds; it returns true on the first call that succeeds.
bool eventually(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 500; ++tries) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A trailing slash on HOME makes no difference, an empty HOME gives a bare relative "Lumra", while
// an unset HOME or the last, non-ASCII value gives "./Lumra".
TEST(VaultRootDir, IsLumraInHomeOrInTheCurrentFolder) {
  const struct {
    std::optional<std::string> home;
    std::string root;
  } cases[] = {
      {"/home/u", "/home/u/Lumra"},
      {"/home/u/", "/home/u/Lumra"},
      {"relative/home", "relative/home/Lumra"},
      {"", "Lumra"},
      {std::nullopt, "./Lumra"},
      {std::string("/home/\xff\xfe"), "./Lumra"},
  };
  for (const auto& test : cases) {
    // The variable is set only for this iteration; the failure message prints "(unset)" for the
    // nullopt case.
    const ScopedEnvironmentVariable home("HOME", test.home);
    EXPECT_EQ(services::vault_root_dir().string(), test.root) << test.home.value_or("(unset)");
  }
}

TEST(VaultLayout, MakesTheFoldersWithMissingParentsAndTheReadmeOnce) {
  TempDir dir;
  // Two parent folders that do not exist yet, so the layout has to create the whole chain and not
  // only the last folder.
  const fs::path root = dir.path() / "missing" / "parents" / "Lumra";
  ASSERT_TRUE(services::ensure_vault_layout(root).has_value());
  EXPECT_EQ(names_in(root), kLaidOut);
  for (const char* folder : {"Inbox", "Vault", "DropToEncrypt"})
    EXPECT_TRUE(fs::is_directory(root / folder));
  EXPECT_EQ(read_file(root / "README-LUMRA.txt"), kReadme);

  // A second run changes nothing, not even a README the user has rewritten.
  write_file(root / "README-LUMRA.txt", "my own notes");
  // The README is only written when nothing stands at its name, so the user's text survives.
  ASSERT_TRUE(services::ensure_vault_layout(root).has_value());
  EXPECT_EQ(names_in(root), kLaidOut);
  EXPECT_EQ(read_file(root / "README-LUMRA.txt"), "my own notes");
}

TEST(VaultLayout, LeavesWhateverStandsAtTheReadmeName) {
  TempDir dir;
  const fs::path root = dir.path() / "Lumra";
  const fs::path readme = root / "README-LUMRA.txt";
  const fs::path elsewhere = dir.path() / "planted-target";

  fs::create_directories(root);
  // An empty file already counts as the README and is not refilled with the default text.
  write_file(readme, "");
  ASSERT_TRUE(services::ensure_vault_layout(root).has_value());
  EXPECT_EQ(read_file(readme), "");

  fs::remove(readme);
  // A directory at the README name is left in place, and the layout still reports success.
  fs::create_directory(readme);
  ASSERT_TRUE(services::ensure_vault_layout(root).has_value());
  EXPECT_TRUE(fs::is_directory(readme));

  // A link whose target is gone is not written through: that would create a file
  // wherever it points.
  fs::remove(readme);
  // The link points at a path that was never created, so it dangles.
  fs::create_symlink(elsewhere, readme);
  ASSERT_TRUE(services::ensure_vault_layout(root).has_value());
  EXPECT_TRUE(fs::is_symlink(readme));
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Each case builds its own temporary root, and the error is the OS message text alone, with no
// path or folder name added.
TEST(VaultLayout, FirstFolderThatCannotBeMadeGivesItsOsErrorAlone) {
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> arrange;  // gives the root
    std::string error;
    std::vector<std::string> left;  // what the root holds afterwards
  } cases[] = {
      {"plain file at the root",
       [](const fs::path& dir) {
         write_file(dir / "Lumra", "not a folder");
         return dir / "Lumra";
       },
       "Not a directory (os error 20)",
       {}},
      {"plain file named Vault",
       [](const fs::path& dir) {
         fs::create_directory(dir / "Lumra");
         // A file named Vault makes creation stop there; Inbox is already made by then, so the
         // root is left with Inbox and Vault but with no DropToEncrypt and no README.
         write_file(dir / "Lumra" / "Vault", "not a folder");
         return dir / "Lumra";
       },
       "File exists (os error 17)",
       {"Inbox", "Vault"}},
      {"parent name too long",
       [](const fs::path& dir) { return dir / std::string(300, 'x') / "Lumra"; },
       "File name too long (os error 36)",
       {}},
  };
  for (const auto& test : cases) {
    TempDir dir;
    const fs::path root = test.arrange(dir.path());
    auto laid_out = services::ensure_vault_layout(root);
    ASSERT_FALSE(laid_out.has_value()) << test.name;
    EXPECT_EQ(laid_out.error(), test.error) << test.name;
    // Taking the error_code overload keeps is_directory from throwing on the over-long path; in
    // the first and third cases the root is not a directory, so their empty left lists are never
    // compared.
    std::error_code no_folder;
    if (fs::is_directory(root, no_folder)) {
      EXPECT_EQ(names_in(root), test.left) << test.name;
    }
  }
}

TEST(VaultLayout, LinkToAFolderCountsAsTheFolder) {
  TempDir dir;
  const fs::path root = dir.path() / "Lumra";
  fs::create_directories(root);
  fs::create_directory(dir.path() / "synced-vault");
  // A symlink to an existing folder stands in for Vault and is kept as a link, not replaced with a
  // real folder.
  fs::create_directory_symlink(dir.path() / "synced-vault", root / "Vault");
  ASSERT_TRUE(services::ensure_vault_layout(root).has_value());
  EXPECT_TRUE(fs::is_symlink(root / "Vault"));
  EXPECT_EQ(names_in(root), kLaidOut);
}

TEST(OpenVaultFolder, HandsTheRootToTheOpenerAsOneArgumentAndReapsIt) {
  TempDir dir;
  // Every character a shell would act on; none of it may be interpreted.
  const fs::path home = dir.path() / "a b;$(touch pwned)`touch pwned2` 'q\"&|*?<>\\\n~";
  fs::create_directories(home);
  const ScopedEnvironmentVariable home_variable("HOME", home.string());
  const StandInOpener opener;

  ASSERT_TRUE(services::open_vault_folder().has_value());
  ASSERT_TRUE(eventually([&] { return opener.ran(); }));
  // Exactly one argument, the full root path, shows the path was passed through unsplit and
  // unexpanded.
  EXPECT_EQ(opener.arguments(), std::vector<std::string>{(home / "Lumra").string()});
  EXPECT_EQ(names_in(home / "Lumra"), kLaidOut);
  // A stray file is looked for both in the current folder and in the temporary folder, the two
  // places a shell run would have created one.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  // Reaped once it ended: not even a zombie's entry is left.
  const std::string proc = "/proc/" + std::to_string(opener.pid());
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); }));
}

TEST(OpenVaultFolder, FailuresComeFromTheLayoutOrFromStartingTheOpener) {
  TempDir dir;
  const ScopedEnvironmentVariable home("HOME", dir.path().string());
  {
    const StandInOpener opener;
    // With the opener available, the only possible failure is laying out the vault, and that error
    // is returned unchanged.
    write_file(dir.path() / "Lumra", "a file where the vault belongs");
    auto opened = services::open_vault_folder();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "Not a directory (os error 20)");
    // Removing the file lets the second part of the test lay out the vault for real.
    fs::remove(dir.path() / "Lumra");
  }
  TempDir empty_bin;
  // PATH now names an empty folder, so no opener can be found, and starting it fails with ENOENT.
  const ScopedEnvironmentVariable path("PATH", empty_bin.path().string());
  auto opened = services::open_vault_folder();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "No such file or directory (os error 2)");
  // The folders exist even though the launch failed, which shows the layout is done before the
  // opener is started.
  EXPECT_EQ(names_in(dir.path() / "Lumra"), kLaidOut);
}

}  // namespace
}  // namespace lumra::testing_support
