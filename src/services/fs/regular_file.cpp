/*
 * Holds descriptors and opens a path for reading only when the opened descriptor is a regular
 * file. open_regular_file yields the descriptor and its size, and read_at then reads it by offset,
 * so several readers can share one descriptor.
 */
#include "services/fs/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lumra/core/text/os_error.h"

namespace lumra::services {

int FileDescriptor::close() {
  // The descriptor is given up before the call, so the destructor never closes it again, even when
  // close reports an error.
  return ::close(std::exchange(fd_, -1));
}

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<RegularFile, std::string> open_regular_file(const std::filesystem::path& path,
                                                   SymlinkPolicy links) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer;
  // it changes nothing for the reads of a regular file.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == SymlinkPolicy::Refuse ? O_NOFOLLOW : 0);
  FileDescriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return unexpected(core::os_error_text(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return unexpected(core::os_error_text(errno));
  // The check is on the descriptor already open, not the path, so a FIFO opened non-blocking is
  // refused before any read.
  if (!S_ISREG(status.st_mode)) return unexpected(std::string("not a regular file"));
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(status.st_size)};
}

Result<std::size_t, std::string> read_at(int fd, std::span<std::uint8_t> buffer,
                                         std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t count = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                  static_cast<off_t>(offset + filled));
    if (count < 0) {
      if (errno == EINTR) continue;
      return unexpected(core::os_error_text(errno));
    }
    // Zero means the file ended, and the count returned is then short: with 100 bytes left past
    // the offset, a 4096-byte buffer gives 100.
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

}  // namespace lumra::services
