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
constexpr std::size_t kMovePieceBytes = std::size_t{1} << 20;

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

Result<void, int> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                           std::size_t call_bytes) {
  const std::size_t most = std::clamp<std::size_t>(call_bytes, 1, kMaxCallBytes);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(fd, bytes.data() + done, std::min(bytes.size() - done, most),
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

// The kernel copies within one file only between ranges that do not overlap, and a move
// by a few kilobytes overlaps nearly all of itself; so the bytes pass through a buffer,
// piece after piece from the back, each read before anything is written over it.
Result<void, int> move_up(int fd, std::uint64_t from_offset, std::uint64_t to_offset,
                          std::uint64_t length, std::size_t call_bytes) {
  const std::size_t piece_bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kMovePieceBytes));
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece_bytes);
  for (std::uint64_t left = length; left > 0;) {
    const std::uint64_t size = std::min<std::uint64_t>(piece_bytes, left);
    left -= size;
    const auto piece = std::span(buffer.get(), static_cast<std::size_t>(size));
    auto read = read_at(fd, piece, from_offset + left);
    if (!read) return unexpected(read.error());
    // The bytes were written before the move; a file that lost them is not moved short.
    if (*read != piece.size()) return unexpected(EIO);
    if (auto written = write_at(fd, piece, to_offset + left, call_bytes); !written) return written;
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
