#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "lumra/core/result.h"

namespace lumra::services {

// Owner of one open file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  // Closing can report a late write error, so writers close explicitly.
  [[nodiscard]] int close();

 private:
  void reset() noexcept;

  int fd_;
};

enum class SymlinkPolicy { Follow, Refuse };

// A regular file open for reading, with the size it had when opened.
struct RegularFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

// Opens `path` for reading. Anything but a regular file (a FIFO, a device, a folder) is
// refused unread with "not a regular file", so that it can neither stall the reader nor
// make it read without end; the type and size come from the opened descriptor, so the
// file cannot be swapped between the check and the reads. The error is the text users
// see: the OS error text or that refusal.
[[nodiscard]] Result<RegularFile, std::string> open_regular_file(const std::filesystem::path& path,
                                                                 SymlinkPolicy links);

// Fills `buffer` from `offset` on, read after read, until it is full or the file ends;
// gives the number of bytes read or the OS error text. Takes no file position, so
// threads may read one descriptor at once.
[[nodiscard]] Result<std::size_t, std::string> read_at(int fd, std::span<std::uint8_t> buffer,
                                                       std::uint64_t offset);

}  // namespace lumra::services
