#include "services/fs/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "lumra/core/crypto/random.h"
#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/os_error.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"

namespace lumra::services {
namespace {

constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::size_t kRandomDigits = 16;
// A name taken by another writer or swept by a start meanwhile is passed over for a fresh
// one; a few tries are plenty.
constexpr int kTemporaryAttempts = 8;

// "." + the file's name + "." + the process id + "." + 16 random hex digits + ".tmp".
std::string temporary_name(const std::string& file_name) {
  std::uint64_t random = 0;
  core::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random));
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".%d.%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(random));
  return "." + file_name + suffix + std::string(kTemporaryEnd);
}

bool is_digits(std::string_view text, std::string_view digits) {
  return !text.empty() && text.find_first_not_of(digits) == std::string_view::npos;
}

// A temporary of this process in the folder open at `dir`: made, held with the lock that
// start-up sweeps respect, and entered for quitting to remove.
struct Temporary {
  std::string name;
  FileDescriptor fd;
  core::LiveTemporary entry;
};

Result<Temporary, std::string> make_temporary(int dir, const std::string& file_name) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string name = temporary_name(file_name);
    // 0666 and O_EXCL: the umask decides the mode as for any new file, and an existing
    // file (or a planted link) is never written through.
    FileDescriptor fd(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return unexpected(core::os_error_text(errno));
    }
    if (!core::lock_temporary(dir, name.c_str(), fd.get())) continue;
    auto entry = core::LiveTemporary::enter(dir, name, core::TemporaryKind::File);
    if (!entry) {
      ::unlinkat(dir, name.c_str(), 0);
      return unexpected(core::os_error_text(entry.error()));
    }
    return Temporary{std::move(name), std::move(fd), std::move(*entry)};
  }
  return unexpected(core::os_error_text(EEXIST));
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

Result<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                std::string_view content) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return unexpected(core::os_error_text(errno));
  auto made = make_temporary(dir.get(), path.filename().string());
  if (!made) return unexpected(std::move(made.error()));
  Temporary& temporary = *made;
  // The temporary stays open until it has its final name: closing it would drop its lock.
  if (auto written = write_all(temporary.fd.get(), core::bytes_of(content)); !written)
    return written;
  if (auto synced = sync_file(temporary.fd.get()); !synced) return synced;
  const std::string name = path.filename().string();
  const int renamed = temporary.entry.commit([&] {
    return ::renameat(dir.get(), temporary.name.c_str(), dir.get(), name.c_str()) == 0 ? 0 : errno;
  });
  if (renamed != 0) return unexpected(core::os_error_text(renamed));
  if (temporary.fd.close() != 0) return unexpected(core::os_error_text(errno));
  // Until the folder is synced, a power cut may bring back the old file, or none.
  return sync_file(dir.get());
}

bool is_temporary_name_of(std::string_view name, std::string_view file_name) {
  const std::string start = "." + std::string(file_name) + ".";
  if (!name.starts_with(start) || !name.ends_with(kTemporaryEnd)) return false;
  name.remove_prefix(start.size());
  name.remove_suffix(kTemporaryEnd.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view random = name.substr(dot + 1);
  return is_digits(name.substr(0, dot), "0123456789") && random.size() == kRandomDigits &&
         is_digits(random, "0123456789abcdef");
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string file_name = path.filename().string();
  core::remove_leftovers(
      path.has_parent_path() ? path.parent_path() : ".", core::TemporaryKind::File,
      [&](std::string_view name) { return is_temporary_name_of(name, file_name); });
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
