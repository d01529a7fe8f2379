#pragma once

// An ext4 file system in an image file on a loop device, whose disk can be copied at any
// moment: the copy holds what a power cut at that moment would leave, and mounting it
// replays the journal as the next boot would. The journal commits only when something
// asks for it (commit=600 is far beyond any test), never on its own timer, so what the
// copy holds is what the code under test made durable. Mounted only inside a forked
// child's own mount namespace (see LoopImage).

#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lumra/core/result.h"
#include "support/folder_contents.h"
#include "support/loop_image.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {

inline bool mount_ext4(const std::string& device, const std::filesystem::path& mount_point) {
  return ::mount(device.c_str(), mount_point.c_str(), "ext4", 0, "commit=600") == 0;
}

class Ext4Image {
 public:
  // A sparse image of `size` bytes, formatted and attached to a free loop device; when a
  // step fails, unavailable() tells which.
  explicit Ext4Image(std::uint64_t size = std::uint64_t{64} << 20)
      : disk_(size, "ext4.img", {"mkfs.ext4", "-q", "-F"}, "mkfs.ext4 (e2fsprogs)") {}

  // Runs `body` in a forked child that sees the file system at `mount_point` (an existing
  // folder). Gives what `body` returned, or why it could not be mounted. The fork rules of
  // run_in_forked_child apply.
  [[nodiscard]] Result<std::string, std::string> run_mounted_at(
      const std::filesystem::path& mount_point, const std::function<std::string()>& body) const {
    return disk_.run_mounted([&] { return mount_ext4(disk_.device(), mount_point); }, body,
                             "this machine lets the test neither make a mount namespace nor "
                             "mount ext4");
  }

  // Mounts the file system at `mount_point` in this process's mount namespace, which must
  // be a private one: the body of another image's run_mounted_at, say.
  [[nodiscard]] bool mount_in_this_namespace(const std::filesystem::path& mount_point) const {
    return !disk_.unavailable() && mount_ext4(disk_.device(), mount_point);
  }

  // Copies what the disk holds now to the image file `copy`: the page cache of the file
  // system is not in it, only what reached the device.
  [[nodiscard]] bool copy_disk_to(const std::filesystem::path& copy) const {
    std::error_code error;
    std::filesystem::copy_file(disk_.image(), copy,
                               std::filesystem::copy_options::overwrite_existing, error);
    return !error;
  }

 private:
  LoopImage disk_;
};

// Runs `body` on the ext4 image file `copy` mounted as the next boot would find it (the
// journal replayed) and unmounts it after; gives what `body` returned, or none when the
// copy cannot be mounted. Run inside a private mount namespace (Ext4Image::run_mounted_at's
// body).
inline std::optional<std::string> run_after_power_cut(
    const std::filesystem::path& copy,
    const std::function<std::string(const std::filesystem::path& mount_point)>& body) {
  const TempDir mount_point;
  auto device = attach_loop_device(copy);
  if (!device) return std::nullopt;
  std::optional<std::string> answer;
  if (mount_ext4(*device, mount_point.path())) {
    answer = body(mount_point.path());
    ::umount(mount_point.path().c_str());
  }
  (void)run_program({"losetup", "--detach", *device});
  return answer;
}

// The file at `relative` in the ext4 image file `copy` as the next boot would find it, or
// none when it is not there. Run inside a private mount namespace.
inline std::optional<std::string> read_after_power_cut(const std::filesystem::path& copy,
                                                       const std::filesystem::path& relative) {
  std::optional<std::string> content;
  (void)run_after_power_cut(copy, [&](const std::filesystem::path& mount_point) {
    std::error_code error;
    if (std::filesystem::is_regular_file(mount_point / relative, error)) {
      content = read_file(mount_point / relative);
    }
    return std::string();
  });
  return content;
}

}  // namespace lumra::testing_support
