#include "services/fs/file_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lumra/core/text/os_error.h"
#include "services/fs/regular_file.h"

namespace lumra::services {
namespace {

// The most one write call hands the kernel. On virtual machines one call of 1 MiB or more
// cost the kernel several times what calls of 256 KiB cost for the same bytes: a download
// of 4 MiB chunks spent most of its writing thread's time copying into the page cache.
constexpr std::size_t kWriteCallBytes = std::size_t{256} << 10;

}  // namespace

Result<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kWriteCallBytes));
    if (written < 0) {
      if (errno == EINTR) continue;
      return unexpected(core::os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

void WritebackAhead::appended(std::uint64_t bytes) noexcept {
  end_ += bytes;
  if (end_ - handed_ < kStep) return;
  ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(end_ - handed_),
                    SYNC_FILE_RANGE_WRITE);
  handed_ = end_;
}

Result<void, std::string> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(core::os_error_text(errno));
  }
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  (void)sync_folder_checked(folder);
}

Result<void, std::string> sync_folder_checked(const std::filesystem::path& folder) {
  const std::filesystem::path opened = folder.empty() ? std::filesystem::path(".") : folder;
  const FileDescriptor fd(::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(core::os_error_text(errno));
  return sync_file(fd.get());
}

}  // namespace lumra::services
