#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/forked_child.h"

namespace lumra::testing_support {
namespace private_mount_detail {

constexpr int kNoNamespace = 3;

inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Whether the private mount namespace sits inside a user namespace of its own, where no
// privilege is needed but only some file systems mount, or is made with the process's own
// privileges (a FUSE file system on a block device needs real root).
enum class MountPrivilege { UserNamespace, Own };

// A mount namespace of this process's own, by default inside a user namespace so that no
// privilege is needed; every mount made in it stays in it.
inline bool enter_private_mount_namespace(MountPrivilege privilege) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (privilege == MountPrivilege::UserNamespace && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace private_mount_detail

// Runs `body` in a child process with a mount namespace of its own, after `mount` made
// its mounts there: a test can put its files where a library looks at a fixed system
// path, or give a folder a file system of its own, while the machine stays untouched.
// Gives what `body` returned (or why the child failed), or none when this system lets the
// test make no such namespace or mount.
//
// The child is forked, so this runs only while the test process has no other thread, and
// `body` starts the servers it needs itself (see run_in_forked_child).
inline std::optional<std::string> run_with_private_mounts(
    const std::function<bool()>& mount, const std::function<std::string()>& body,
    private_mount_detail::MountPrivilege privilege =
        private_mount_detail::MountPrivilege::UserNamespace) {
  auto child = run_in_forked_child([&]() -> std::string {
    if (!private_mount_detail::enter_private_mount_namespace(privilege) || !mount()) {
      ::_exit(private_mount_detail::kNoNamespace);
    }
    return body();
  });
  if (!child) return child.error();
  const int status = child->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == private_mount_detail::kNoNamespace)
    return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed with status " + std::to_string(status);
  return child->output;
}

// `body` in a child process that sees `folder` mounted over `mount_point`.
inline std::optional<std::string> run_with_folder_mounted(
    const std::filesystem::path& folder, const std::filesystem::path& mount_point,
    const std::function<std::string()>& body) {
  return run_with_private_mounts(
      [&] { return ::mount(folder.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) == 0; },
      body);
}

}  // namespace lumra::testing_support
