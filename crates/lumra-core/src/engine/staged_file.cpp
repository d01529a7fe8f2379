#include "lumra/core/engine/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "lumra/core/crypto/random.h"

namespace lumra::core {
namespace {

using Kind = ContainerError::Kind;

constexpr mode_t kPrivateMode = 0600;
// A random 64-bit name meets an existing one only by design of someone else; a few
// tries are plenty.
constexpr int kNameAttempts = 16;
// Where the kernel shows a process its own descriptors, for linking an unnamed file.
constexpr const char* kOwnDescriptors = "/proc/self/fd";

ContainerError os_error() {
  return ContainerError::os_error(errno);
}

ContainerError already_committed() {
  return ContainerError::with_text(Kind::BadInput, "staged file already committed");
}

constexpr std::string_view kHiddenPrefix = ".lumra-";
constexpr std::string_view kHiddenSuffix = ".tmp";
constexpr std::size_t kHiddenHexDigits = 16;

std::string hidden_name() {
  std::uint64_t random = 0;
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random));
  std::array<char, 40> name{};
  std::snprintf(name.data(), name.size(), ".lumra-%016llx.tmp",
                static_cast<unsigned long long>(random));
  return name.data();
}

// One entry of the folder itself: a caller's name never reaches another folder.
bool is_single_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<UniqueFd, ContainerError> duplicate(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return unexpected(os_error());
  return copy;
}

// Errors of an O_TMPFILE open that mean the file system (or kernel) has no unnamed files.
bool unnamed_files_unsupported(int error) noexcept {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

std::string descriptor_path(int fd) {
  return std::string(kOwnDescriptors) + "/" + std::to_string(fd);
}

// Errors of renameat2 that mean the file system (or kernel) has no exclusive rename.
bool exclusive_rename_unsupported(int error) noexcept {
  return error == EINVAL || error == ENOSYS;
}

// Errors of linkat that mean the file system has no hard links (FAT, exFAT, many FUSE
// file systems).
bool hard_links_unsupported(int error) noexcept {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// Claims `to` with an empty file created exclusively, then renames `from` over that
// placeholder: for file systems with neither exclusive renames nor hard links. Between
// the two steps the name holds an empty file, never a partial one; a failed rename takes
// the placeholder away again unless something else stands there by then.
Result<bool, ContainerError> rename_over_placeholder(int dir, const char* from, const char* to) {
  UniqueFd placeholder(
      ::openat(dir, to, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
  if (!placeholder) {
    if (errno == EEXIST) return false;
    return unexpected(os_error());
  }
  struct stat claimed {};
  const bool known = ::fstat(placeholder.get(), &claimed) == 0;
  placeholder = UniqueFd();
  if (::renameat(dir, from, dir, to) == 0) return true;
  const ContainerError failure = os_error();
  struct stat now {};
  if (known && ::fstatat(dir, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == claimed.st_dev &&
      now.st_ino == claimed.st_ino && now.st_size == 0) {
    ::unlinkat(dir, to, 0);
  }
  return unexpected(failure);
}

}  // namespace

Result<bool, ContainerError> rename_without_replacing(int dir, const std::string& from,
                                                      const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (!exclusive_rename_unsupported(errno)) return unexpected(os_error());
  // A new link is exclusive too.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    ::unlinkat(dir, from.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return false;
  if (!hard_links_unsupported(errno)) return unexpected(os_error());
  return rename_over_placeholder(dir, from.c_str(), to.c_str());
}

StagedFile::StagedFile(UniqueFd dir, UniqueFd file, std::string hidden_name,
                       LiveTemporary live) noexcept
    : dir_(std::move(dir)),
      file_(std::move(file)),
      hidden_name_(std::move(hidden_name)),
      live_(std::move(live)) {}

Result<StagedFile, ContainerError> StagedFile::create(int dir_fd) {
  // An unnamed file can only be given a name through the kernel's view of this process's
  // descriptors; without it, a hidden file is the way.
  if (::access(kOwnDescriptors, X_OK) == 0) {
    UniqueFd file(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kPrivateMode));
    if (file) {
      auto dir = duplicate(dir_fd);
      if (!dir) return unexpected(std::move(dir.error()));
      return StagedFile(std::move(*dir), std::move(file), {}, {});
    }
    if (!unnamed_files_unsupported(errno)) return unexpected(os_error());
  }
  return create_hidden(dir_fd);
}

Result<StagedFile, ContainerError> StagedFile::create_hidden(int dir_fd) {
  auto dir = duplicate(dir_fd);
  if (!dir) return unexpected(std::move(dir.error()));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = hidden_name();
    UniqueFd file(::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                           kPrivateMode));
    if (!file) {
      if (errno != EEXIST) return unexpected(os_error());
      continue;
    }
    if (!lock_temporary(dir_fd, name.c_str(), file.get())) continue;
    auto live = LiveTemporary::enter(dir_fd, name, TemporaryKind::File);
    if (!live) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      return unexpected(ContainerError::os_error(live.error()));
    }
    return StagedFile(std::move(*dir), std::move(file), std::move(name), std::move(*live));
  }
  return unexpected(ContainerError::os_error(EEXIST));
}

bool StagedFile::is_hidden_name(std::string_view name) noexcept {
  constexpr std::size_t kLength = kHiddenPrefix.size() + kHiddenHexDigits + kHiddenSuffix.size();
  return name.size() == kLength && name.starts_with(kHiddenPrefix) &&
         name.ends_with(kHiddenSuffix) &&
         name.substr(kHiddenPrefix.size(), kHiddenHexDigits)
                 .find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<void, ContainerError> StagedFile::prepare_commit(std::string_view name) {
  if (committed_) return unexpected(already_committed());
  if (!is_single_name(name)) {
    return unexpected(ContainerError::with_text(Kind::BadInput, "not a single file name"));
  }
  if (::fsync(file_.get()) != 0) return unexpected(os_error());
  return {};
}

// An unnamed file linked under a hidden name of its own, to be renamed from there; locked
// and entered as a file made hidden is.
Result<void, ContainerError> StagedFile::link_hidden() {
  // Nobody else can hold the lock of a file that has no name yet.
  (void)::flock(file_.get(), LOCK_EX);
  const std::string source = descriptor_path(file_.get());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = hidden_name();
    if (::linkat(AT_FDCWD, source.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      auto live = LiveTemporary::enter(dir_.get(), name, TemporaryKind::File);
      if (!live) {
        ::unlinkat(dir_.get(), name.c_str(), 0);
        return unexpected(ContainerError::os_error(live.error()));
      }
      hidden_name_ = std::move(name);
      live_ = std::move(*live);
      return {};
    }
    if (errno != EEXIST) return unexpected(os_error());
  }
  return unexpected(ContainerError::os_error(EEXIST));
}

// The final name is no temporary: other programs may lock it as they please.
void StagedFile::mark_committed() noexcept {
  committed_ = true;
  (void)::flock(file_.get(), LOCK_UN);
}

Result<bool, ContainerError> StagedFile::commit_new(std::string_view name) {
  if (auto ready = prepare_commit(name); !ready) return unexpected(std::move(ready.error()));
  const std::string target(name);
  if (hidden_name_.empty()) {
    // linkat never replaces an entry, a dangling link included.
    if (::linkat(AT_FDCWD, descriptor_path(file_.get()).c_str(), dir_.get(), target.c_str(),
                 AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return false;
      return unexpected(os_error());
    }
  } else {
    Result<bool, ContainerError> renamed = false;
    const int outcome = live_.commit([&] {
      renamed = rename_without_replacing(dir_.get(), hidden_name_, target);
      return renamed && *renamed ? 0 : EAGAIN;
    });
    if (outcome == ECANCELED) return unexpected(ContainerError::os_error(ECANCELED));
    if (!renamed || !*renamed) return renamed;
  }
  mark_committed();
  return true;
}

Result<void, ContainerError> StagedFile::commit_replacing(std::string_view name) {
  if (auto ready = prepare_commit(name); !ready) return ready;
  if (hidden_name_.empty()) {
    if (auto linked = link_hidden(); !linked) return linked;
  }
  const int error = live_.commit([&] {
    return ::renameat(dir_.get(), hidden_name_.c_str(), dir_.get(), std::string(name).c_str()) == 0
               ? 0
               : errno;
  });
  if (error != 0) return unexpected(ContainerError::os_error(error));
  mark_committed();
  return {};
}

}  // namespace lumra::core
