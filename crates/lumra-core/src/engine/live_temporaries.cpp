#include "lumra/core/engine/live_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lumra/core/crypto/random.h"

namespace lumra::core {
namespace {

struct Entry {
  UniqueFd dir;
  std::string name;
  TemporaryKind kind;
};

struct Registry {
  std::mutex mutex;
  bool quitting = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> entries;
};

Registry& registry() {
  // Never destroyed: detached threads may still commit or remove while the process ends.
  static Registry* const instance = new Registry;
  return *instance;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The names in the folder open at `dir_fd`, but "." and "..", read before anything is
// removed from it.
std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return names;
  }
  // The copy shares its read position with `dir_fd`.
  ::rewinddir(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Removes the folder `name` of `parent_fd`, open at `folder_fd`, with the files in it. The
// temporary folders hold files only; one holding anything else stays.
void remove_folder(int parent_fd, const char* name, int folder_fd) noexcept {
  for (const std::string& inner : names_in(folder_fd)) ::unlinkat(folder_fd, inner.c_str(), 0);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

void remove_entry(const Entry& entry) noexcept {
  if (entry.kind == TemporaryKind::File) {
    ::unlinkat(entry.dir.get(), entry.name.c_str(), 0);
    return;
  }
  const UniqueFd folder(::openat(entry.dir.get(), entry.name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) remove_folder(entry.dir.get(), entry.name.c_str(), folder.get());
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool has_kind(const struct stat& status, TemporaryKind kind) noexcept {
  return kind == TemporaryKind::File ? S_ISREG(status.st_mode) : S_ISDIR(status.st_mode);
}

int lock(int fd, int operation) noexcept {
  int result = 0;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Whether the folder open at `folder_fd` has the shape of a temporary folder: regular
// files of this user and nothing else.
bool holds_only_own_files(int folder_fd) noexcept {
  for (const std::string& inner : names_in(folder_fd)) {
    struct stat status {};
    if (::fstatat(folder_fd, inner.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
      return false;
    }
  }
  return true;
}

// Removes one leftover once it is sure to be a file or folder of this user that nobody
// holds: checked before it is opened (no link, no device, no fifo is ever opened), and
// again, still under the same name, once its lock is held. A folder that holds anything
// but files of this user is none of this program's, and nothing in it goes.
void remove_if_abandoned(int dir_fd, const char* name, TemporaryKind kind) noexcept {
  struct stat named {};
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !has_kind(named, kind) ||
      named.st_uid != ::geteuid()) {
    return;
  }
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (kind == TemporaryKind::Folder ? O_DIRECTORY : 0);
  const UniqueFd opened(::openat(dir_fd, name, flags));
  struct stat status {};
  if (!opened || ::fstat(opened.get(), &status) != 0 || !same_file(status, named)) return;
  if (lock(opened.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat now {};
  if (::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, status)) return;
  if (kind == TemporaryKind::File) {
    ::unlinkat(dir_fd, name, 0);
  } else if (holds_only_own_files(opened.get())) {
    remove_folder(dir_fd, name, opened.get());
  }
}

constexpr std::string_view kFolderNameSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kFolderNameRandomLength = 6;
// Six random symbols meet an existing name only by design of someone else; a few tries
// are plenty.
constexpr int kFolderNameAttempts = 16;

std::string random_folder_name(std::string_view prefix) {
  std::array<std::uint8_t, kFolderNameRandomLength> random{};
  fill_random(random);
  std::string name(prefix);
  for (const std::uint8_t byte : random)
    name += kFolderNameSymbols[byte % kFolderNameSymbols.size()];
  return name;
}

}  // namespace

Result<LiveTemporary, int> LiveTemporary::enter(int dir_fd, std::string name, TemporaryKind kind) {
  UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return unexpected(errno);
  Registry& live = registry();
  const std::lock_guard lock(live.mutex);
  if (live.quitting) return unexpected(ECANCELED);
  const std::uint64_t id = live.next_id++;
  live.entries.emplace(id, Entry{std::move(dir), std::move(name), kind});
  return LiveTemporary(id);
}

LiveTemporary::LiveTemporary(LiveTemporary&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

LiveTemporary& LiveTemporary::operator=(LiveTemporary&& other) noexcept {
  if (this != &other) {
    remove();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

LiveTemporary::~LiveTemporary() {
  remove();
}

int LiveTemporary::commit(const std::function<int()>& rename) {
  Registry& live = registry();
  const std::lock_guard lock(live.mutex);
  const auto found = live.entries.find(id_);
  if (found == live.entries.end()) return ECANCELED;
  const int error = rename();
  if (error == 0) {
    live.entries.erase(found);
    id_ = 0;
  }
  return error;
}

void LiveTemporary::remove() noexcept {
  if (id_ == 0) return;
  Registry& live = registry();
  const std::lock_guard lock(live.mutex);
  if (const auto found = live.entries.find(std::exchange(id_, 0)); found != live.entries.end()) {
    remove_entry(found->second);
    live.entries.erase(found);
  }
}

bool lock_temporary(int dir_fd, const char* name, int fd) noexcept {
  if (lock(fd, LOCK_EX) != 0) return true;
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(held, named);
}

void remove_live_temporaries() noexcept {
  Registry& live = registry();
  const std::lock_guard lock(live.mutex);
  live.quitting = true;
  for (const auto& [id, entry] : live.entries) remove_entry(entry);
  live.entries.clear();
}

void remove_leftovers(const std::filesystem::path& folder, TemporaryKind kind,
                      const std::function<bool(std::string_view name)>& is_leftover) noexcept {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) remove_leftovers(dir.get(), kind, is_leftover);
}

void remove_leftovers(int folder_fd, TemporaryKind kind,
                      const std::function<bool(std::string_view name)>& is_leftover) noexcept {
  for (const std::string& name : names_in(folder_fd)) {
    if (is_leftover(name)) remove_if_abandoned(folder_fd, name.c_str(), kind);
  }
}

TemporaryFolder::TemporaryFolder(UniqueFd folder, LiveTemporary entry,
                                 std::filesystem::path path) noexcept
    : folder_(std::move(folder)), entry_(std::move(entry)), path_(std::move(path)) {}

Result<TemporaryFolder, int> TemporaryFolder::make_in(const std::filesystem::path& parent,
                                                      std::string_view prefix) {
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return unexpected(errno);
  for (int attempt = 0; attempt < kFolderNameAttempts; ++attempt) {
    const std::string name = random_folder_name(prefix);
    if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return unexpected(errno);
    }
    UniqueFd folder(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      const int error = errno;
      ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
      return unexpected(error);
    }
    if (!lock_temporary(dir.get(), name.c_str(), folder.get())) continue;
    auto entry = LiveTemporary::enter(dir.get(), name, TemporaryKind::Folder);
    if (!entry) {
      ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
      return unexpected(entry.error());
    }
    return TemporaryFolder(std::move(folder), std::move(*entry), parent / name);
  }
  return unexpected(EEXIST);
}

bool TemporaryFolder::is_name_of(std::string_view name, std::string_view prefix) noexcept {
  return name.size() == prefix.size() + kFolderNameRandomLength && name.starts_with(prefix) &&
         name.substr(prefix.size()).find_first_not_of(kFolderNameSymbols) == std::string_view::npos;
}

std::filesystem::path temp_directory() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return "/tmp";
  return folder;
}

}  // namespace lumra::core
