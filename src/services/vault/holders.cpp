#include "services/vault/holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/engine/unique_fd.h"

// A descriptor's target could be learnt by stat()ing /proc/PID/fd/N, but that follows the
// link into the target's file system, whose answer a stalled share never gives. Instead,
// each descriptor's inode comes from its fdinfo ("ino:", since Linux 5.14) and its device
// from the mount it was opened through ("mnt_id:" there, looked up in the holder's own
// mountinfo), and each mapping's device and inode from maps: all of it the kernel's own
// record, read without asking the file system anything.

namespace lumra::services {
namespace {

// The lines that matter come first in fdinfo; what follows (an epoll's or inotify's
// watches) may be long.
constexpr std::size_t kFdinfoHead = 512;

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The numeric entries of the folder `path` (processes in /proc, descriptors in fdinfo);
// none when it cannot be listed.
std::optional<std::vector<std::string>> numeric_entries(const std::string& path) {
  const Dir dir(::opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos)
      names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

// Up to the first `limit` bytes of a /proc file; none when it cannot be read.
std::optional<std::string> read_head(const std::string& path, std::size_t limit) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t count = ::read(fd.get(), text.data() + filled, limit - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  text.resize(filled);
  return text;
}

// The number at the start of `text` in `base`, and what follows it.
std::optional<std::uint64_t> leading_number(std::string_view& text, int base = 10) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// The value of the line "key:\t<number>" of an fdinfo text.
std::optional<std::uint64_t> fdinfo_field(std::string_view text, std::string_view key) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
      line.remove_prefix(key.size() + 1);
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      return leading_number(line);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// "major:minor" as /proc writes a device, in `base`.
std::optional<std::uint64_t> device_number(std::string_view& text, int base) {
  const auto major = leading_number(text, base);
  if (!major || !text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  const auto minor = leading_number(text, base);
  if (!minor) return std::nullopt;
  return ::makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
}

// Skips one field of a /proc line and the spaces after it.
void skip_field(std::string_view& line) {
  line.remove_prefix(std::min(line.find(' '), line.size()));
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
}

// The device of the mount `mount_id` as the process at `process` (its /proc folder) sees
// its mounts: "36 35 98:0 /mnt1 /mnt2 ..." gives the ID, the parent's ID and the device.
std::optional<std::uint64_t> mount_device(const std::string& process, std::uint64_t mount_id) {
  std::ifstream mounts(process + "/mountinfo");
  for (std::string text; std::getline(mounts, text);) {
    std::string_view line = text;
    if (leading_number(line) != mount_id) continue;
    skip_field(line);
    skip_field(line);
    return device_number(line, 10);
  }
  return std::nullopt;
}

// The file a descriptor of the process at `process` stands for, from the head of its
// fdinfo; none when /proc does not tell.
std::optional<FileIdentity> descriptor_identity(const std::string& process,
                                                std::string_view fdinfo) {
  const auto mount_id = fdinfo_field(fdinfo, "mnt_id");
  const auto inode = fdinfo_field(fdinfo, "ino");
  if (!mount_id || !inode) return std::nullopt;
  const auto device = mount_device(process, *mount_id);
  if (!device) return std::nullopt;
  return FileIdentity{*device, *inode};
}

enum class Holds { No, Yes, CannotTell };

// Whether a descriptor of the process at `process` other than `skipped` stands for `file`.
// A descriptor that is gone meanwhile holds nothing.
Holds holds_descriptor(const std::string& process, const std::string& skipped,
                       const FileIdentity& file) {
  const auto descriptors = numeric_entries(process + "/fdinfo");
  if (!descriptors) return Holds::No;
  for (const std::string& descriptor : *descriptors) {
    if (descriptor == skipped) continue;
    const auto text = read_head(process + "/fdinfo/" + descriptor, kFdinfoHead);
    if (!text) continue;
    const auto inode = fdinfo_field(*text, "ino");
    // A kernel that states no inode leaves nothing to compare.
    if (!inode) return Holds::CannotTell;
    if (*inode != file.inode) continue;
    const auto identity = descriptor_identity(process, *text);
    if (!identity || *identity == file) return Holds::Yes;
  }
  return Holds::No;
}

// Whether the process at `process` maps `file`: "start-end perms offset dev inode path",
// the device in hexadecimal. Any mapping counts, as it counts against a lease: a shared one
// writes into the file, and one made from a descriptor open for writing may be made
// writable at any time.
bool maps_file(const std::string& process, const FileIdentity& file) {
  std::ifstream maps(process + "/maps");
  for (std::string text; std::getline(maps, text);) {
    std::string_view line = text;
    skip_field(line);
    skip_field(line);
    skip_field(line);
    const auto device = device_number(line, 16);
    if (!device || *device != file.device) continue;
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (leading_number(line) == file.inode) return true;
  }
  return false;
}

}  // namespace

bool held_elsewhere(int fd) {
  const std::string self = "/proc/" + std::to_string(::getpid());
  const std::string own_descriptor = std::to_string(fd);
  // The file as the kernel names it in fdinfo and maps, which for a few file systems
  // (overlays, subvolumes) is not what fstat reports.
  const auto own = read_head(self + "/fdinfo/" + own_descriptor, kFdinfoHead);
  const auto file = own ? descriptor_identity(self, *own) : std::nullopt;
  if (!file) return true;
  const auto processes = numeric_entries("/proc");
  if (!processes) return true;
  // A process of another user may look at neither list, and could open no file of this
  // user's that only its owner may read.
  for (const std::string& pid : *processes) {
    const std::string process = "/proc/" + pid;
    const Holds descriptor =
        holds_descriptor(process, process == self ? own_descriptor : std::string(), *file);
    if (descriptor != Holds::No || maps_file(process, *file)) return true;
  }
  return false;
}

}  // namespace lumra::services
