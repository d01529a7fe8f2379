// The temporaries a process makes: locked while they live, removed when they go or when the
// process quits, and swept at the next start when a crash left them.
#include "lumra/core/engine/live_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lumra/core/engine/open_paths.h"
#include "lumra/core/engine/staged_file.h"
#include "support/exfat_mount.h"
#include "support/folder_contents.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace lumra::core {
namespace {

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::TempDir;
using testing_support::write_file;

// Prefixes of the two kinds of temporary folder. is_folder_leftover accepts names of either shape
// when sweeping.
constexpr std::string_view kUpdatePrefix = "lumra-update-";
constexpr std::string_view kTrayPrefix = "lumra-tray-";

// This and the next two helpers throw on failure, so a setup fault ends the test with its message
// instead of going on with no object.
UniqueFd folder_of(const fs::path& path) {
  auto folder = open_folder(path);
  if (!folder) throw std::runtime_error(folder.error().message());
  return std::move(*folder);
}

StagedFile staged_hidden(int folder) {
  auto staged = StagedFile::create_hidden(folder);
  if (!staged) throw std::runtime_error(staged.error().message());
  return std::move(*staged);
}

TemporaryFolder temporary_folder(const fs::path& parent, std::string_view prefix) {
  auto made = TemporaryFolder::make_in(parent, prefix);
  if (!made) throw std::runtime_error("no temporary folder: errno " + std::to_string(made.error()));
  return std::move(*made);
}

// Whether another open of `path` could take the lock, as a sweep at start-up would.
bool is_lockable(const fs::path& path) {
  // A fresh open makes a new open file description, and flock locks belong to descriptions. So
  // LOCK_EX | LOCK_NB fails while the owner's lock is held, even within this same process. A path
  // that cannot be opened counts as not lockable.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

bool is_folder_leftover(std::string_view name) {
  return TemporaryFolder::is_name_of(name, kUpdatePrefix) ||
         TemporaryFolder::is_name_of(name, kTrayPrefix);
}

TEST(LiveTemporaries, LockedWhileTheyLiveAndGoneWithTheirOwner) {
  // Each block's temporary is destroyed at its closing brace, so at the last check only the
  // committed file is left.
  TempDir dir;
  const UniqueFd folder = folder_of(dir.path());
  {
    StagedFile staged = staged_hidden(folder.get());
    const std::vector<std::string> names = names_in(dir.path());
    ASSERT_EQ(names.size(), 1U);
    EXPECT_TRUE(StagedFile::is_hidden_name(names[0])) << names[0];
    EXPECT_FALSE(is_lockable(dir.path() / names[0]));
    ASSERT_EQ(staged.commit_new("saved"), true);
    // The final name is no temporary: nothing holds it once committed.
    EXPECT_TRUE(is_lockable(dir.path() / "saved"));
  }
  {
    const TemporaryFolder temporary = temporary_folder(dir.path(), kUpdatePrefix);
    EXPECT_EQ(temporary.path().parent_path(), dir.path());
    EXPECT_TRUE(TemporaryFolder::is_name_of(temporary.path().filename().string(), kUpdatePrefix));
    // The folder is made with owner-only permissions: read, write and search for the owner and
    // nothing for anyone else.
    EXPECT_EQ(fs::status(temporary.path()).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(is_lockable(temporary.path()));
    // A file inside the folder shows that removing the folder takes its contents too.
    write_file(temporary.path() / "package", "bytes");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"saved"});
}

// Quitting is one-way for the whole process, so it happens in a child.
TEST(LiveTemporaries, QuittingRemovesWhatStillLivesAndRefusesNewOnes) {
  TempDir dir;
  // The child sets up one of each live temporary: a written but uncommitted hidden file, an
  // unnamed file and a tray folder holding a file. It also commits one file as saved. It then
  // quits and returns a single report string to the parent.
  const auto answer = testing_support::run_in_forked_child([&]() -> std::string {
    const UniqueFd folder = folder_of(dir.path());
    StagedFile pending = staged_hidden(folder.get());
    if (::pwrite(pending.fd(), "partial", 7, 0) != 7) return "not written";
    StagedFile saved = staged_hidden(folder.get());
    if (saved.commit_new("saved") != true) return "not saved";
    auto unnamed = StagedFile::create(folder.get());
    if (!unnamed) return "no unnamed file";
    const TemporaryFolder temporary = temporary_folder(dir.path(), kTrayPrefix);
    write_file(temporary.path() / "lumra-tray.png", "png");

    // After this call the report shows only saved is left, and every later commit or new temporary
    // is refused.
    remove_live_temporaries();
    std::string report = "left:";
    for (const std::string& name : names_in(dir.path())) report += " " + name;
    const auto error_of = [](const auto& result) {
      return result ? std::string("accepted") : result.error().message();
    };
    report += "; late commit: " + error_of(pending.commit_new("late"));
    report += "; replacing: " + error_of(unnamed->commit_replacing("saved"));
    report += "; new hidden: " + error_of(StagedFile::create_hidden(folder.get()));
    const auto folder_made = TemporaryFolder::make_in(dir.path(), kTrayPrefix);
    report +=
        "; new folder: " + std::string(folder_made ? "made" : std::strerror(folder_made.error()));
    report += "; then left:";
    for (const std::string& name : names_in(dir.path())) report += " " + name;
    return report;
  });
  ASSERT_TRUE(answer) << answer.error();
  // If the child fails with output starting "other threads", the test is skipped instead of
  // failed.
  if (answer->status != 0 && answer->output.starts_with("other threads"))
    GTEST_SKIP() << answer->output;
  // Staged-file calls report the error in this wrapped form, while make_in gives a bare errno, so
  // the folder case expects only strerror's text.
  const std::string cancelled = "I/O error: Operation canceled (os error 125)";
  EXPECT_EQ(answer->output, "left: saved; late commit: " + cancelled + "; replacing: " + cancelled +
                                "; new hidden: " + cancelled +
                                "; new folder: Operation canceled; then left: saved");
}

// exFAT, as on a USB stick, has no unnamed files: there a staged file is a hidden one, which
// a crash leaves to the next start and quitting removes.
TEST(LiveTemporaries, OnAStickTheHiddenStagedFilesGoAtStartAndAtQuit) {
  const testing_support::ExfatImage stick;
  TempDir dir;
  // The image is mounted at dir while the lambda runs. If mounting fails, an error comes back and
  // the test is skipped.
  const auto answer = stick.run_mounted_at(dir.path(), [&]() -> std::string {
    write_file(dir.path() / ".lumra-0123456789abcdef.tmp", "left by a crash");
    // The start-up sweep removes the crash leftover, so the report starts with no names.
    remove_leftovers(dir.path(), TemporaryKind::File, StagedFile::is_hidden_name);
    std::string report = "after start:";
    for (const std::string& name : names_in(dir.path())) report += " " + name;
    {
      const UniqueFd folder = folder_of(dir.path());
      // On exFAT create makes a hidden file, so it shows up under a hidden name and is locked like
      // one from create_hidden.
      auto staged = StagedFile::create(folder.get());
      if (!staged) return "not staged: " + staged.error().message();
      const std::vector<std::string> names = names_in(dir.path());
      if (names.size() != 1 || !StagedFile::is_hidden_name(names[0])) return "no hidden file";
      report += std::string("; locked: ") + (is_lockable(dir.path() / names[0]) ? "no" : "yes");
      // Called while the descriptor is still open inside this block.
      remove_live_temporaries();
    }
    // The FUSE driver keeps a removed file that is still open under a name of its own; the
    // process that quits closes everything as it ends.
    report += "; after quit:";
    for (const std::string& name : names_in(dir.path())) report += " " + name;
    return report;
  });
  if (!answer) GTEST_SKIP() << answer.error();
  EXPECT_EQ(*answer, "after start:; locked: yes; after quit:");
}

TEST(LiveTemporaries, StartUpRemovesOnlyAbandonedLeftoversOfTheirOwnNames) {
  TempDir files;
  TempDir folders;
  TempDir elsewhere;
  write_file(elsewhere.path() / "kept.txt", "kept");

  // Only this stale file of the hidden shape is removed. Each other file name differs in one
  // point: upper-case digits, 15 digits, another prefix or an extra suffix.
  write_file(files.path() / ".lumra-0123456789abcdef.tmp", "stale plaintext");
  const UniqueFd folder = folder_of(files.path());
  // The live staged file still holds its lock, so the sweep leaves it.
  const StagedFile live = staged_hidden(folder.get());
  const std::vector<std::string> other_files = {
      ".lumra-0123456789ABCDEF.tmp", ".lumra-0123456789abcde.tmp", ".lumra-erase-0123456789abcdef",
      ".lumra-0123456789abcdef.tmp.part", "notes.txt"};
  for (const std::string& name : other_files) write_file(files.path() / name, "other");
  // A symlink and a directory with leftover names are kept too. The link is not followed, as the
  // unchanged contents of elsewhere show.
  fs::create_directory_symlink(elsewhere.path(), files.path() / ".lumra-1111111111111111.tmp");
  fs::create_directory(files.path() / ".lumra-2222222222222222.tmp");

  // Folder leftovers have a prefix and a six-character tail. Tails of five or seven characters, a
  // wrong prefix, a symlink, a plain file and the live locked folder all stay.
  fs::create_directory(folders.path() / "lumra-update-abc123");
  write_file(folders.path() / "lumra-update-abc123" / "package", "stale package");
  fs::create_directory(folders.path() / "lumra-tray-Zz9Zz9");
  const TemporaryFolder live_folder = temporary_folder(folders.path(), kUpdatePrefix);
  for (const std::string name :
       {"lumra-update-abc12", "lumra-update-abc1234", "lumra-updates-abc123"})
    fs::create_directory(folders.path() / name);
  fs::create_directory_symlink(elsewhere.path(), folders.path() / "lumra-update-link01");
  write_file(folders.path() / "lumra-tray-file01", "a file");
  // A folder of that name holding a folder is none of the program's: nothing in it goes.
  const fs::path shaped_otherwise = folders.path() / "lumra-tray-Sub001";
  fs::create_directories(shaped_otherwise / "inner");
  write_file(shaped_otherwise / "lumra-tray.png", "someone else's");

  // Each expected listing is its before-listing minus the removed names, so any other removal or
  // addition fails the check.
  const std::vector<std::string> files_before = names_in(files.path());
  const std::vector<std::string> folders_before = names_in(folders.path());
  remove_leftovers(files.path(), TemporaryKind::File, StagedFile::is_hidden_name);
  remove_leftovers(folders.path(), TemporaryKind::Folder, is_folder_leftover);

  std::vector<std::string> files_after = files_before;
  std::erase(files_after, ".lumra-0123456789abcdef.tmp");
  EXPECT_EQ(names_in(files.path()), files_after);
  std::vector<std::string> folders_after = folders_before;
  std::erase(folders_after, "lumra-update-abc123");
  std::erase(folders_after, "lumra-tray-Zz9Zz9");
  EXPECT_EQ(names_in(folders.path()), folders_after);
  EXPECT_EQ(names_in(shaped_otherwise), (std::vector<std::string>{"inner", "lumra-tray.png"}));
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"kept.txt"});
}

}  // namespace
}  // namespace lumra::core
