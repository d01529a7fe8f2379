// The claim of a home's program on the state folder itself: the folder is the user's alone,
// and what stands where the lock or the socket belongs is named at once rather than waited
// on.
#include "services/instance/home_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "lumra/core/engine/unique_fd.h"
#include "services/fs/home_folder.h"
#include "support/folder_contents.h"
#include "support/temp_dir.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The umask of the test's process for the life of the guard.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(before_); }

 private:
  mode_t before_;
};

// Whether the claim made this process the home's program.
const HomeInstance* claimed(
    const Result<std::variant<HomeInstance, HandedOver>, std::string>& claim) {
  if (!claim) return nullptr;
  return std::get_if<HomeInstance>(&*claim);
}

TEST(HomeInstance, MakesTheStateFolderTheUsersAloneWhateverTheUmask) {
  const ScopedUmask anyone_may_write(0);
  {
    SCOPED_TRACE("made with every folder above it");
    TempDir home;
    const fs::path state = program_state_folder(home.path().c_str());
    auto claim = HomeInstance::claim(state, 1s);
    ASSERT_TRUE(claimed(claim));
    for (const fs::path& folder : {home.path() / ".local", state.parent_path(), state})
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  {
    SCOPED_TRACE("left open to others by an earlier start");
    TempDir home;
    const fs::path state = program_state_folder(home.path().c_str());
    fs::create_directories(state);
    fs::permissions(home.path() / ".local", fs::perms(0755));
    fs::permissions(state, fs::perms::all);
    auto claim = HomeInstance::claim(state, 1s);
    ASSERT_TRUE(claimed(claim));
    EXPECT_EQ(mode_of(state), 0700u);
    // What the user made is theirs to decide.
    EXPECT_EQ(mode_of(home.path() / ".local"), 0755u);
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("of another user");
    TempDir home;
    const fs::path state = program_state_folder(home.path().c_str());
    fs::create_directories(state);
    fs::permissions(state, fs::perms::all);
    ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
    auto claim = HomeInstance::claim(state, 1s);
    ASSERT_TRUE(claimed(claim));
    EXPECT_EQ(claimed(claim)->unguarded_because(),
              "no state folder: " + state.string() + " belongs to another user");
    EXPECT_EQ(mode_of(state), 0777u);
    EXPECT_EQ(testing_support::names_in(state), std::vector<std::string>{});
  }
}

// The first start cannot listen where something else stands and runs without the socket;
// a later one is told at once what stands there instead of waiting for an answer that
// cannot come.
TEST(HomeInstance, WhatStandsWhereTheSocketBelongsIsNamedAndLeftAlone) {
  const struct {
    const char* kind;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a regular file", [](const fs::path& path) { testing_support::write_file(path, "mine"); }},
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.kind);
    TempDir home;
    const fs::path state = program_state_folder(home.path().c_str());
    const fs::path socket = state / "instance.socket";
    fs::create_directories(state);
    test.make(socket);
    const fs::file_type kind = fs::symlink_status(socket).type();

    auto first = HomeInstance::claim(state, 1s);
    ASSERT_TRUE(claimed(first));
    EXPECT_EQ(claimed(first)->unguarded_because(),
              "no instance socket: " + socket.string() + " is " + test.kind +
                  "; later starts cannot reach this program until it is removed");
    auto later = HomeInstance::claim(state, 2s);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), "Lumra Desktop already runs for this home but cannot be reached: " +
                                 socket.string() + " is " + test.kind +
                                 " where its socket belongs; remove it and quit the running one");
    EXPECT_EQ(fs::symlink_status(socket).type(), kind);
  }
}

TEST(HomeInstance, ALockFileOfAnotherUserIsNamedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir home;
  const fs::path state = program_state_folder(home.path().c_str());
  const fs::path lock = state / "instance.lock";
  fs::create_directories(state);
  testing_support::write_file(lock, "");
  ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
  // Held by its owner's program, which answers no start of this user's.
  const core::UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  auto claim = HomeInstance::claim(state, 2s);
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error(), "Lumra Desktop cannot take this home: " + lock.string() +
                               " is a regular file of another user; remove it and start again");
}

}  // namespace
}  // namespace lumra::services
