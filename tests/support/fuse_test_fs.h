#pragma once

// A FUSE file system of the tests' own (see support/fuse/) over a backing folder of the
// test's own, which behaves as a FAT driver of FUSE does in one way: it sets a file's
// modification time to now when it is renamed (kMtimeOnRenameFs), or it loses writes to a
// file's first block that arrive out of order (kFirstBlockLossFs). Mounted only inside a
// forked child's own mount namespace, so the machine's mounts stay untouched.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lumra/core/result.h"
#include "support/private_mount.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lumra::testing_support {

namespace fuse_test_fs_detail {

// Whether `mount_point` is a mount point of a FUSE file system in this mount namespace.
inline bool is_fuse_mounted(const std::filesystem::path& mount_point) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" " + mount_point.string() + " ") != std::string::npos &&
        line.find(" - fuse") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace fuse_test_fs_detail

inline constexpr const char* kMtimeOnRenameFs = LUMRA_MTIME_ON_RENAME_FS;
inline constexpr const char* kFirstBlockLossFs = LUMRA_FIRST_BLOCK_LOSS_FS;

class FuseTestFs {
 public:
  // The file system that the program `program` of support/fuse/ serves.
  explicit FuseTestFs(const char* program) : program_(program) {}

  // Runs `body` in a forked child that sees the file system at `mount_point` (an existing
  // folder), and unmounts it after. Gives what `body` returned, or why it could not be
  // mounted. The fork rules of run_in_forked_child apply.
  [[nodiscard]] Result<std::string, std::string> run_mounted_at(
      const std::filesystem::path& mount_point, const std::function<std::string()>& body) const {
    pid_t daemon = -1;
    const auto mount = [&] {
      const std::string program = program_;
      const std::string backing_folder = backing_.path().string();
      const std::string at = mount_point.string();
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(backing_folder.c_str()),
                      const_cast<char*>(at.c_str()), nullptr};
      if (::posix_spawn(&daemon, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!fuse_test_fs_detail::is_fuse_mounted(mount_point)) {
        if (std::chrono::steady_clock::now() > deadline ||
            ::waitpid(daemon, nullptr, WNOHANG) != 0) {
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
    };
    auto answer = run_with_private_mounts(
        mount,
        [&] {
          std::string returned = body();
          (void)run_program({"umount", "--lazy", mount_point.string()});
          ::kill(daemon, SIGTERM);
          ::waitpid(daemon, nullptr, 0);
          return returned;
        },
        private_mount_detail::MountPrivilege::Own);
    if (!answer) {
      return unexpected(
          std::string("this machine lets the test neither make a mount namespace nor mount a FUSE "
                      "file system"));
    }
    return *answer;
  }

 private:
  const char* program_;
  TempDir backing_;
};

}  // namespace lumra::testing_support
