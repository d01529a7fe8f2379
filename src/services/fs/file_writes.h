#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "lumra/core/result.h"

namespace lumra::services {

// Writes all of `bytes` at the descriptor's position, at most 256 KiB a call, retrying
// short and interrupted writes; the error is the OS error text of the first failed write.
[[nodiscard]] Result<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes);

// A file written from start to end and synced once complete: every 8 MiB the writer has
// passed are handed to the disk at once, so that the disk writes while the rest arrives
// and the final fsync waits mostly for the last of it (measured on a 256 MiB file: the
// fsync took two thirds of its time, a download a fifth less in all). Only a hint: the
// fsync still decides, and reports what went wrong.
class WritebackAhead {
 public:
  explicit WritebackAhead(int fd) : fd_(fd) {}

  // `bytes` more were written at the file's end.
  void appended(std::uint64_t bytes) noexcept;

 private:
  static constexpr std::uint64_t kStep = std::uint64_t{8} << 20;

  const int fd_;
  std::uint64_t end_ = 0;
  std::uint64_t handed_ = 0;
};

// fsync, repeated while a signal interrupts it; the error is the OS error text.
[[nodiscard]] Result<void, std::string> sync_file(int fd);

// Makes a rename or a removal in `folder` durable. Best effort: a folder that cannot be
// opened or synced is passed over, since the change itself has already happened.
void sync_folder(const std::filesystem::path& folder);

// sync_folder for a caller that must know: the error is the OS error text.
[[nodiscard]] Result<void, std::string> sync_folder_checked(const std::filesystem::path& folder);

}  // namespace lumra::services
