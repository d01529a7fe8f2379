#pragma once

// An exFAT file system, as on the USB sticks users keep files on: no hard links, no
// unnamed files, and (through its FUSE driver) no exclusive renames, in an image file on
// a loop device (see LoopImage).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lumra/core/result.h"
#include "support/loop_image.h"
#include "support/run_program.h"

namespace lumra::testing_support {

class ExfatImage {
 public:
  // A sparse image of `size` bytes, formatted and attached to a free loop device; when a
  // step fails, unavailable() tells which.
  explicit ExfatImage(std::uint64_t size = std::uint64_t{1} << 30)
      : disk_(size, "exfat.img", {"mkfs.exfat"}, "mkfs.exfat (exfatprogs)") {}

  // Why the file system cannot be had here, or none.
  [[nodiscard]] std::optional<std::string> unavailable() const { return disk_.unavailable(); }

  // Runs `body` in a forked child that sees the file system at `mount_point` (an existing
  // folder), and unmounts it after. Gives what `body` returned, or why it could not be
  // mounted. The fork rules of run_in_forked_child apply.
  [[nodiscard]] Result<std::string, std::string> run_mounted_at(
      const std::filesystem::path& mount_point, const std::function<std::string()>& body) const {
    return disk_.run_mounted(
        [&] {
          return run_program({"mount.exfat-fuse", disk_.device(), mount_point.string()})
              .has_value();
        },
        [&] {
          std::string returned = body();
          // The FUSE daemon lives in the child's namespace and ends only when unmounted.
          (void)run_program({"umount", "--lazy", mount_point.string()});
          return returned;
        },
        "this machine lets the test neither make a mount namespace nor mount exFAT (FUSE)");
  }

 private:
  LoopImage disk_;
};

// Why an answer of run_mounted_at says nothing of the code under test, or none: the file
// system could not be had, or another thread (a sanitizer's own) ruled out the fork.
inline std::optional<std::string> why_not_run(const Result<std::string, std::string>& answer) {
  if (!answer) return answer.error();
  if (answer->starts_with("other threads")) return *answer;
  return std::nullopt;
}

}  // namespace lumra::testing_support
