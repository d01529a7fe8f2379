#include "services/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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
  auto result = write_file_atomically(blocked, "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
  EXPECT_EQ(read_whole_file(target).value(), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "cache.json"}));
}

TEST(AtomicFile, MissingFolderIsAnOsError) {
  testing_support::TempDir dir;
  auto result = write_file_atomically(dir.path() / "missing" / "f", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_whole_file(dir.path() / "nope").error(), "No such file or directory (os error 2)");
}

TEST(AtomicFile, NewFileModeFollowsTheUmask) {
  testing_support::TempDir dir;
  const mode_t previous = ::umask(022);
  ASSERT_TRUE(write_file_atomically(dir.path() / "f", "x").has_value());
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace lumra::services
