#include "file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace lumra::core {
namespace {

// Kernel calls move at most this much at once; larger spans go in pieces.
constexpr std::size_t kMaxCallBytes = std::size_t{1} << 30;
constexpr std::size_t kCopyPieceBytes = std::size_t{1} << 20;

// Whether copy_file_range cannot serve this pair of files at all, so that a plain copy
// is the way (an old kernel, another file system, a file system that refuses it).
bool kernel_copy_unavailable(int error) noexcept {
  return error == ENOSYS || error == EXDEV || error == EOPNOTSUPP || error == EINVAL;
}

Result<void, int> copy_through_buffer(int from_fd, std::uint64_t from_offset, int to_fd,
                                      std::uint64_t to_offset, std::uint64_t length) {
  const std::size_t piece_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyPieceBytes));
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece_bytes);
  for (std::uint64_t done = 0; done < length;) {
    const auto piece =
        std::span(buffer.get(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, length - done)));
    auto read = read_at(from_fd, piece, from_offset + done);
    if (!read) return unexpected(read.error());
    // The source was sized before the copy; one that shrank meanwhile is not copied short.
    if (*read != piece.size()) return unexpected(EIO);
    if (auto written = write_at(to_fd, piece, to_offset + done); !written) return written;
    done += piece.size();
  }
  return {};
}

}  // namespace

Result<std::size_t, int> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd, out.data() + done, std::min(out.size() - done, kMaxCallBytes),
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<void, int> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd, bytes.data() + done, std::min(bytes.size() - done, kMaxCallBytes),
                 static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (put == 0) return unexpected(ENOSPC);
    done += static_cast<std::size_t>(put);
  }
  return {};
}

Result<void, int> copy_between(int from_fd, std::uint64_t from_offset, int to_fd,
                               std::uint64_t to_offset, std::uint64_t length) {
  auto from = static_cast<off_t>(from_offset);
  auto to = static_cast<off_t>(to_offset);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t copied = ::copy_file_range(
        from_fd, &from, to_fd, &to,
        static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kMaxCallBytes)), 0);
    if (copied < 0) {
      if (errno == EINTR) continue;
      if (done == 0 && kernel_copy_unavailable(errno)) {
        return copy_through_buffer(from_fd, from_offset, to_fd, to_offset, length);
      }
      return unexpected(errno);
    }
    if (copied == 0) return unexpected(EIO);
    done += static_cast<std::uint64_t>(copied);
  }
  return {};
}

Result<std::uint64_t, ContainerError> regular_file_size(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return unexpected(ContainerError::os_error(errno));
  if (!S_ISREG(status.st_mode)) {
    return unexpected(ContainerError::with_text(ContainerError::Kind::Io, "not a regular file"));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace lumra::core
