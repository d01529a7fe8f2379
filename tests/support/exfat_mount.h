#pragma once

// An exFAT file system, as on the USB sticks users keep files on: no hard links, no
// unnamed files, and (through its FUSE driver) no exclusive renames. It lives in an image
// file on a loop device and is mounted only inside a forked child's own mount namespace,
// so the machine's mounts stay untouched.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "lumra/core/result.h"
#include "support/private_mount.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {

class ExfatImage {
 public:
  // A sparse image of `size` bytes, formatted and attached to a free loop device; when a
  // step fails, unavailable() tells which.
  explicit ExfatImage(std::uint64_t size = std::uint64_t{1} << 30) {
    const std::filesystem::path image = folder_.path() / "exfat.img";
    std::error_code error;
    std::filesystem::resize_file(write_empty(image), size, error);
    if (error) {
      why_not_ = "cannot make an image file: " + error.message();
      return;
    }
    if (!run_program({"mkfs.exfat", image.string()})) {
      why_not_ = "mkfs.exfat (exfatprogs) cannot format an image here";
      return;
    }
    auto device = run_program({"losetup", "--find", "--show", image.string()});
    if (!device || device->empty()) {
      why_not_ = "this machine gives the test no loop device";
      return;
    }
    device_ = device->substr(0, device->find('\n'));
  }
  ExfatImage(const ExfatImage&) = delete;
  ExfatImage& operator=(const ExfatImage&) = delete;
  ~ExfatImage() {
    if (!device_.empty()) (void)run_program({"losetup", "--detach", device_});
  }

  // Why the file system cannot be had here, or none.
  [[nodiscard]] std::optional<std::string> unavailable() const {
    if (device_.empty()) return why_not_;
    return std::nullopt;
  }

  // Runs `body` in a forked child that sees the file system at `mount_point` (an existing
  // folder), and unmounts it after. Gives what `body` returned, or why it could not be
  // mounted. The fork rules of run_in_forked_child apply.
  [[nodiscard]] Result<std::string, std::string> run_mounted_at(
      const std::filesystem::path& mount_point, const std::function<std::string()>& body) const {
    if (auto reason = unavailable()) return unexpected(*reason);
    auto answer = run_with_private_mounts(
        [&] {
          return run_program({"mount.exfat-fuse", device_, mount_point.string()}).has_value();
        },
        [&] {
          std::string returned = body();
          // The FUSE daemon lives in the child's namespace and ends only when unmounted.
          (void)run_program({"umount", "--lazy", mount_point.string()});
          return returned;
        },
        private_mount_detail::MountPrivilege::Own);
    if (!answer) {
      return unexpected(std::string(
          "this machine lets the test neither make a mount namespace nor mount exFAT (FUSE)"));
    }
    return *answer;
  }

 private:
  static std::filesystem::path write_empty(const std::filesystem::path& path) {
    std::ofstream(path, std::ios::binary).flush();
    return path;
  }

  TempDir folder_;
  std::string device_;
  std::string why_not_;
};

// Why an answer of run_mounted_at says nothing of the code under test, or none: the file
// system could not be had, or another thread (a sanitizer's own) ruled out the fork.
inline std::optional<std::string> why_not_run(const Result<std::string, std::string>& answer) {
  if (!answer) return answer.error();
  if (answer->starts_with("other threads")) return *answer;
  return std::nullopt;
}

}  // namespace lumra::testing_support
