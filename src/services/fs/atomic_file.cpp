#include "services/fs/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <utility>

#include "lumra/core/crypto/random.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/os_error.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"

namespace lumra::services {
namespace {

std::string unique_suffix() {
  std::uint64_t random = 0;
  core::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random));
  char text[40];
  std::snprintf(text, sizeof text, ".%d.%016llx.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(random));
  return text;
}

Result<void, std::string> fill_and_sync(FileDescriptor& fd, std::string_view content) {
  if (auto written = write_all(fd.get(), core::bytes_of(content)); !written) return written;
  if (auto synced = sync_file(fd.get()); !synced) return synced;
  if (fd.close() != 0) return unexpected(core::os_error_text(errno));
  return {};
}

Result<std::string, std::string> read_up_to(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[65536];
  while (content.size() < max_bytes) {
    const ssize_t count = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - content.size()));
    if (count < 0) {
      if (errno == EINTR) continue;
      return unexpected(core::os_error_text(errno));
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace

Result<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temporary = path;
  temporary.replace_filename("." + path.filename().string() + unique_suffix());
  // 0666 and O_EXCL: the umask decides the mode as for any new file, and an existing
  // file (or a planted link) is never written through.
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return unexpected(core::os_error_text(errno));
  if (auto filled = fill_and_sync(fd, content); !filled) {
    ::unlink(temporary.c_str());
    return filled;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return unexpected(core::os_error_text(error));
  }
  return {};
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(core::os_error_text(errno));
  return read_up_to(fd.get(), std::numeric_limits<std::size_t>::max());
}

Result<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
  auto file = open_regular_file(path, SymlinkPolicy::Refuse);
  if (!file) return unexpected(std::move(file.error()));
  return read_up_to(file->fd.get(), max_bytes);
}

}  // namespace lumra::services
