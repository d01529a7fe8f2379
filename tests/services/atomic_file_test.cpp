/*
 * Tests the file helpers. write_file_atomically writes a temporary file beside the target and
 * renames it into place, and a failure at any step leaves the old file and no temporary. Errors
 * read as the system's message followed by "(os error N)". remove_stale_temporaries deletes only
 * leftovers of one file that match its exact temporary-name shape and that no running write holds.
 * read_regular_file reads at most a given limit and refuses anything that is not a regular file at
 * the path itself.
 */
#include "services/fs/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/failing_folder_sync.h"
#include "support/temp_dir.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;

// Sorted file names of a folder, so a comparison ignores directory order and any leftover
// temporary shows up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The second write is shorter, so reading back exactly "second" shows that no tail of the first
// version survives.
TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNothingElse) {
  testing_support::TempDir dir;
  const fs::path target = dir.path() / "cache.json";
  ASSERT_TRUE(write_file_atomically(target, "first version, longer").has_value());
  ASSERT_TRUE(write_file_atomically(target, "second").has_value());
  EXPECT_EQ(read_whole_file(target).value(), "second");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.json"});
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporary) {
  testing_support::TempDir dir;
  const fs::path target = dir.path() / "cache.json";
  ASSERT_TRUE(write_file_atomically(target, "old").has_value());
  // A folder in the way makes the final rename fail after the temporary was written.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directory(blocked);
  fs::create_directory(blocked / "x");
  // The target is a non-empty folder, so the rename onto it fails; that must surface as an OS
  // error and must remove the temporary written into dir.
  auto result = write_file_atomically(blocked, "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
  EXPECT_EQ(read_whole_file(target).value(), "old");
  // Only the folder and the first file remain: no temporary of "blocked" is left behind in dir.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "cache.json"}));
}

// A missing parent folder fails with errno 2 in the message; read_whole_file on a missing file
// gives the same text.
TEST(AtomicFile, MissingFolderIsAnOsError) {
  testing_support::TempDir dir;
  auto result = write_file_atomically(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_whole_file(dir.path() / "nope").error(), "No such file or directory (os error 2)");
}

TEST(AtomicFile, NewFileModeFollowsTheUmask) {
  testing_support::TempDir dir;
  // The umask is process-wide, so it is set just around the write and restored before any
  // assertion can return early.
  const mode_t previous = ::umask(022);
  ASSERT_TRUE(write_file_atomically(dir.path() / "f", "x").has_value());
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &info), 0);
  // With umask 022, only the owner gets write permission: 0644.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The rename is durable only once its folder is synced: until then a power cut can bring
// back the old file, or none.
TEST(AtomicFile, AFolderThatCannotBeSyncedIsAnError) {
  testing_support::TempDir dir;
  const fs::path target = dir.path() / "download-folders";
  ASSERT_TRUE(write_file_atomically(target, "old").has_value());
  // While this guard lives, syncing this folder fails with errno 5; the write must report that and
  // still leave no temporary.
  const testing_support::FailingFolderSync failing(dir.path());
  auto result = write_file_atomically(target, "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Input/output error (os error 5)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"download-folders"});
}

// What a write cut short by a crash left goes, and only that: the exact shape of a
// temporary of that file, a regular file of this user that no running write holds.
TEST(AtomicFile, StaleTemporariesOfTheFileGoAndNothingElse) {
  testing_support::TempDir dir;
  const fs::path target = dir.path() / "download-folders";
  const std::string stale = ".download-folders.4242.0123456789abcdef.tmp";
  const std::string held = ".download-folders.4243.0123456789abcdef.tmp";
  // Near misses that must stay: the held temporary, uppercase hex, a pid that is not a number,
  // only 15 hex digits, another file's prefix, and an extra suffix.
  std::vector<std::string> kept = {
      "download-folders",
      held,
      ".download-folders.4242.0123456789ABCDEF.tmp",
      ".download-folders.x.0123456789abcdef.tmp",
      ".download-folders.4242.0123456789abcde.tmp",
      ".bootstrap-envelope.json.4242.0123456789abcdef.tmp",
      ".download-folders.4242.0123456789abcdef.tmp.part",
  };
  for (const std::string& name : kept)
    ASSERT_TRUE(write_file_atomically(dir.path() / name, "kept").has_value());
  ASSERT_TRUE(write_file_atomically(dir.path() / stale, "left by a crash").has_value());
  const std::string linked = ".download-folders.1.ffffffffffffffff.tmp";
  // A symlink and a folder with a fitting name are kept, because only regular files qualify.
  fs::create_symlink(dir.path() / "download-folders", dir.path() / linked);
  const std::string folder = ".download-folders.2.ffffffffffffffff.tmp";
  fs::create_directory(dir.path() / folder);
  kept.insert(kept.end(), {linked, folder});
  // An exclusive flock on the held temporary stands for a write still running, so that name is
  // kept despite its exact shape; the lock is released only after the cleanup.
  const int holder = ::open((dir.path() / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  remove_stale_temporaries(target);
  ::close(holder);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path()), kept);
}

TEST(ReadRegularFile, ReadsAtMostTheLimit) {
  testing_support::TempDir dir;
  constexpr std::size_t kLimit = 100'000;  // more than one read of the reader's buffer
  // Empty, just under, at and over the limit: each read returns the first min(size, limit) bytes,
  // so 300000 bytes give 100000.
  for (const std::size_t size : {std::size_t{0}, kLimit - 1, kLimit, kLimit + 1, 3 * kLimit}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'a');
    ASSERT_TRUE(write_file_atomically(dir.path() / "f", content).has_value());
    EXPECT_EQ(read_regular_file(dir.path() / "f", kLimit).value(), content.substr(0, kLimit));
  }
}

// Each of these would block the reader, make it read without end, or read a file that the
// path only points to.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFileAtThePath) {
  testing_support::TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir.path() / "target", "content").has_value());
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");

  // A symlink gives errno 40 instead of being followed. A FIFO, a folder and /dev/zero are refused
  // by their type. A missing path keeps its OS error text.
  const std::pair<fs::path, std::string> cases[] = {
      {dir.path() / "link", "Too many levels of symbolic links (os error 40)"},
      {dir.path() / "fifo", "not a regular file"},
      {dir.path() / "folder", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir.path() / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto result = read_regular_file(path, 1 << 20);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
  }
}

}  // namespace
}  // namespace lumra::services
