#pragma once

// A file system in a sparse image file attached to a free loop device, for the tests that
// need one of a kind the machine has not mounted. It is mounted only inside a forked
// child's own mount namespace, so the machine's mounts stay untouched.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumra/core/result.h"
#include "support/private_mount.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {

// The loop device that the image file `image` is now attached to, or none.
inline std::optional<std::string> attach_loop_device(const std::filesystem::path& image) {
  auto device = run_program({"losetup", "--find", "--show", image.string()});
  if (!device || device->empty()) return std::nullopt;
  return device->substr(0, device->find('\n'));
}

class LoopImage {
 public:
  // An image of `size` bytes named `name`, formatted by `format` (a program and its
  // arguments; the image's path follows them), which `missing` names when it fails; when a
  // step fails, unavailable() tells which.
  LoopImage(std::uint64_t size, const std::string& name, std::vector<std::string> format,
            const std::string& missing)
      : image_(folder_.path() / name) {
    std::ofstream(image_, std::ios::binary).flush();
    std::error_code error;
    std::filesystem::resize_file(image_, size, error);
    if (error) {
      why_not_ = "cannot make an image file: " + error.message();
      return;
    }
    format.push_back(image_.string());
    if (!run_program(format)) {
      why_not_ = missing + " cannot format an image here";
      return;
    }
    auto device = attach_loop_device(image_);
    if (!device) {
      why_not_ = "this machine gives the test no loop device";
      return;
    }
    device_ = *device;
  }
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;
  ~LoopImage() {
    if (!device_.empty()) (void)run_program({"losetup", "--detach", device_});
  }

  // Why the file system cannot be had here, or none.
  [[nodiscard]] std::optional<std::string> unavailable() const {
    if (device_.empty()) return why_not_;
    return std::nullopt;
  }
  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] const std::filesystem::path& image() const { return image_; }

  // Runs `body` in a forked child with a mount namespace of its own, where `mount` mounted
  // the device, with the process's own privileges (a block device needs real root). Gives
  // what `body` returned, or why the file system could not be had (`refused` when
  // mounting failed). The fork rules of run_in_forked_child apply.
  [[nodiscard]] Result<std::string, std::string> run_mounted(
      const std::function<bool()>& mount, const std::function<std::string()>& body,
      const std::string& refused) const {
    if (auto reason = unavailable()) return unexpected(*reason);
    auto answer = run_with_private_mounts(mount, body, private_mount_detail::MountPrivilege::Own);
    if (!answer) return unexpected(refused);
    return *answer;
  }

 private:
  TempDir folder_;
  std::filesystem::path image_;
  std::string device_;
  std::string why_not_;
};

}  // namespace lumra::testing_support
