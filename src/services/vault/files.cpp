#include "services/vault/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <vector>

#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/engine/open_paths.h"
#include "lumra/core/engine/staged_file.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/utf8.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"
#include "services/vault/holders.h"
#include "services/vault/names.h"

namespace lumra::services {
namespace {

constexpr std::size_t kZeroBlock = 64 * 1024;
constexpr std::size_t kReadBlock = 1024 * 1024;
constexpr std::string_view kInboxCreateFailed = "failed to create inbox file: ";
constexpr std::string_view kInboxCollisions = "too many filename collisions in Inbox";
constexpr std::string_view kInboxWriteFailed = "failed to write decrypted file: ";

// Removes a temporary file on every way out unless it was handed on.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Writes and syncs; the error is the OS error text.
Result<void, std::string> write_and_sync(int fd, std::span<const std::uint8_t> content) {
  if (auto written = write_all(fd, content); !written) return written;
  return sync_file(fd);
}

// Writes, syncs and closes; the error is the OS error text.
Result<void, std::string> fill(FileDescriptor& fd, std::span<const std::uint8_t> content) {
  if (auto synced = write_and_sync(fd.get(), content); !synced) return synced;
  if (fd.close() != 0) return unexpected(core::os_error_text(errno));
  return {};
}

// Offers `wanted_name`, then "{stem} (n){extension}" for n from 1 to 9999, each followed
// by `suffix`, to `claim`, which takes the name (true), finds it taken (false) or fails,
// ending the search. Gives the name taken, or none when every candidate was taken.
template <class Claim>
auto claim_free_name(std::string_view wanted_name, std::string_view suffix, Claim claim)
    -> Result<std::optional<std::string>,
              typename std::invoke_result_t<Claim&, const std::string&>::error_type> {
  for (int n = 0; n <= kMaxNameCollisions; ++n) {
    std::string candidate = candidate_name(wanted_name, n, suffix);
    auto claimed = claim(candidate);
    if (!claimed) return unexpected(std::move(claimed.error()));
    if (*claimed) return std::optional<std::string>(std::move(candidate));
  }
  return std::optional<std::string>();
}

bool same_file(const FileVersion& a, const FileVersion& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Removes `path` while it still names the file open at `fd`.
void remove_if_still(const std::filesystem::path& path, int fd) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      same_file(file_version(held), file_version(named))) {
    ::unlink(path.c_str());
  }
}

// Zeros over the first `size` bytes from the descriptor's position; the first failed
// write ends it with its OS error text.
Result<void, std::string> overwrite_with_zeros(int fd, std::uint64_t size) {
  const std::vector<std::uint8_t> zeros(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kZeroBlock)));
  for (std::uint64_t remaining = size; remaining > 0;) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, zeros.size()));
    if (auto written = write_all(fd, std::span(zeros).first(piece)); !written) return written;
    remaining -= piece;
  }
  return {};
}

// Overwrites the file opened from `path` when it is still the regular, singly linked file
// seen as `seen`; false when the name came to stand for another file meanwhile.
bool overwrite_if_unshared(const std::filesystem::path& path, const FileVersion& seen) {
  // O_NONBLOCK: a FIFO put there meanwhile makes the open fail instead of waiting.
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return true;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return true;
  if (!same_version_renamed(file_version(opened), seen)) return false;
  // Overwriting a file with another link would wipe that other name's content too.
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (opened.st_nlink != 1 || size == 0 || size > kSecureDeleteLimit) return true;
  if (overwrite_with_zeros(fd.get(), size)) (void)sync_file(fd.get());
  return true;
}

// Removes `path` unless it came to stand for another file than `seen` meanwhile.
void remove_if_same_file(const std::filesystem::path& path, const FileVersion& seen) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && same_file(file_version(now), seen)) {
    ::unlink(path.c_str());
  }
}

enum class Lease {
  Held,         // no other program has the file open, and none can open it unseen
  Refused,      // another program has it open
  Unavailable,  // the file system grants none
};

Lease take_write_lease(int fd) {
  // The kernel tells a lease holder that another program waits to open the file with a
  // signal, SIGIO unless set otherwise, which would end this program. SIGURG is ignored
  // unless handled; the lease is asked after instead.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Lease::Unavailable;
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return Lease::Held;
  return errno == EAGAIN ? Lease::Refused : Lease::Unavailable;
}

// Why the file opened as `opened` cannot be the one to erase, before its bytes are read;
// none when it may be. A rename may set the modification time: only the bytes tell.
std::optional<SealedErasure> ruled_out(const struct stat& opened, std::uint64_t size,
                                       const std::optional<FileVersion>& renamed_from) {
  if (!S_ISREG(opened.st_mode) ||
      (renamed_from && !same_file(file_version(opened), *renamed_from))) {
    return SealedErasure::Replaced;
  }
  if (static_cast<std::uint64_t>(opened.st_size) != size) return SealedErasure::NotTheSealed;
  return std::nullopt;
}

// Erases the file at `path` once `proves` holds for its bytes, with no other program
// holding it open; see erase_sealed_plaintext.
Result<SealedErasure, std::string> erase_when_proven(const std::filesystem::path& path,
                                                     std::uint64_t size,
                                                     const std::optional<FileVersion>& renamed_from,
                                                     const ContentProof& proves,
                                                     const OverwriteStart& starting) {
  // O_NONBLOCK: a FIFO put there meanwhile makes the open fail instead of waiting, and so
  // does another program's lease on the file.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  FileDescriptor fd(::open(path.c_str(), O_RDWR | kFlags));
  // A file its owner made read-only is removed without overwriting, as a large one is.
  const bool writable = fd.get() >= 0 || (errno != EACCES && errno != EPERM);
  if (!writable) fd = FileDescriptor(::open(path.c_str(), O_RDONLY | kFlags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return SealedErasure::Erased;
    if (errno == EWOULDBLOCK) return SealedErasure::InUse;
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) return SealedErasure::Replaced;
    return unexpected(core::os_error_text(errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return unexpected(core::os_error_text(errno));
  if (auto other = ruled_out(opened, size, renamed_from)) return *other;
  const Lease lease = take_write_lease(fd.get());
  if (lease == Lease::Refused) return SealedErasure::InUse;
  if (lease == Lease::Unavailable && held_elsewhere(fd.get())) return SealedErasure::InUse;

  auto proven = proves(fd.get());
  if (!proven) return unexpected(std::move(proven.error()));
  if (!*proven) return SealedErasure::NotTheSealed;
  // A broken lease: someone opened the file since, and may write to it any moment.
  if (lease == Lease::Held && ::fcntl(fd.get(), F_GETLEASE) != F_WRLCK) {
    return SealedErasure::NotTheSealed;
  }
  if (lease == Lease::Unavailable && held_elsewhere(fd.get())) return SealedErasure::NotTheSealed;
  // A hard link made meanwhile breaks no lease.
  if (::fstat(fd.get(), &opened) != 0) return unexpected(core::os_error_text(errno));
  if (auto other = ruled_out(opened, size, renamed_from)) return *other;
  // Overwriting a file with another link would wipe that other name's content too.
  const bool shared = opened.st_nlink != 1;
  if (writable && !shared && size <= kSecureDeleteLimit) {
    if (starting) {
      if (auto started = starting(); !started) return unexpected(started.error());
    }
    if (auto zeroed = overwrite_with_zeros(fd.get(), size); !zeroed)
      return unexpected(zeroed.error());
    if (auto synced = sync_file(fd.get()); !synced) return unexpected(synced.error());
  }
  remove_if_same_file(path, file_version(opened));
  return shared ? SealedErasure::OtherLinks : SealedErasure::Erased;
}

}  // namespace

Result<InboxFile, std::string> write_inbox_file(const std::filesystem::path& inbox,
                                                std::string_view wanted_name,
                                                std::span<const std::uint8_t> content) {
  // Named only when complete: a failed write never leaves a truncated file that looks like
  // a whole one.
  auto staged = stage_file_in(inbox);
  if (!staged) return unexpected(std::string(kInboxCreateFailed) + io_error_text(staged.error()));
  if (auto filled = write_and_sync(staged->fd(), content); !filled) {
    return unexpected(std::string(kInboxWriteFailed) + filled.error());
  }
  return commit_inbox_file(*staged, inbox, wanted_name);
}

Result<core::StagedFile, core::ContainerError> stage_file_in(const std::filesystem::path& folder) {
  auto dir = core::open_folder(folder);
  if (!dir) return unexpected(std::move(dir.error()));
  return core::StagedFile::create(dir->get());
}

Result<std::optional<std::string>, core::ContainerError> commit_under_free_name(
    core::StagedFile& staged, std::string_view wanted_name, std::string_view suffix) {
  // commit_new flushes the content before it names the file, and never replaces an entry,
  // so a concurrent writer of the same name takes the next number.
  return claim_free_name(wanted_name, suffix, [&](const std::string& candidate) {
    return staged.commit_new(candidate);
  });
}

Result<std::optional<std::string>, core::ContainerError> rename_under_free_name(
    const std::filesystem::path& folder, const std::string& from, std::string_view wanted_name) {
  auto dir = core::open_folder(folder);
  if (!dir) return unexpected(std::move(dir.error()));
  auto claimed = claim_free_name(wanted_name, {}, [&](const std::string& candidate) {
    return core::rename_without_replacing(dir->get(), from, candidate);
  });
  if (claimed && *claimed) sync_folder(folder);
  return claimed;
}

Result<InboxFile, std::string> commit_inbox_file(core::StagedFile& staged,
                                                 const std::filesystem::path& inbox,
                                                 std::string_view wanted_name) {
  auto claimed = commit_under_free_name(staged, wanted_name);
  if (!claimed) return unexpected(std::string(kInboxCreateFailed) + io_error_text(claimed.error()));
  if (!*claimed) return unexpected(std::string(kInboxCollisions));
  if (auto synced = sync_folder_checked(inbox); !synced) {
    // A name that may not survive a crash makes no saved copy; the vault file still holds
    // the content, so the copy goes and the failure is told.
    remove_if_still(inbox / **claimed, staged.fd());
    return unexpected(std::string(kInboxWriteFailed) + synced.error());
  }
  std::filesystem::path path = inbox / **claimed;
  return InboxFile{std::move(**claimed), std::move(path)};
}

std::string io_error_text(const core::ContainerError& error) {
  return error.kind == core::ContainerError::Kind::Io ? error.text : error.message();
}

Result<void, std::string> write_vault_file_atomic(const std::filesystem::path& destination,
                                                  std::span<const std::uint8_t> content) {
  const std::string file_name = destination.filename().string();
  const std::string name =
      file_name.empty() || !core::is_valid_utf8(file_name) ? "vault" : file_name;
  const std::filesystem::path folder = destination.parent_path();
  TemporaryFile temporary{folder / (".tmp." + std::to_string(::getpid()) + "." + name)};

  FileDescriptor fd(
      ::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // Whatever stands at that name is not this call's to remove.
    const int error = errno;
    temporary.release();
    return unexpected("failed to create temp vault file: " + core::os_error_text(error));
  }
  if (auto filled = fill(fd, content); !filled) {
    return unexpected("failed to write temp vault file: " + filled.error());
  }
  if (::rename(temporary.path().c_str(), destination.c_str()) != 0) {
    return unexpected("failed to commit vault file: " + core::os_error_text(errno));
  }
  temporary.release();
  sync_folder(folder);
  return {};
}

FileVersion file_version(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint32_t>(status.st_mode & S_IFMT),
          static_cast<std::int64_t>(status.st_size),
          status.st_mtim.tv_sec,
          status.st_mtim.tv_nsec,
          status.st_ctim.tv_sec,
          status.st_ctim.tv_nsec};
}

bool same_version_renamed(const FileVersion& now, const FileVersion& before) {
  return same_file(now, before) && now.type == before.type && now.size == before.size &&
         now.modified_secs == before.modified_secs && now.modified_nanos == before.modified_nanos;
}

void secure_delete_file(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return;
  const FileVersion seen = file_version(status);
  if (S_ISREG(status.st_mode) && !overwrite_if_unshared(path, seen)) return;
  remove_if_same_file(path, seen);
}

Result<SealedErasure, std::string> erase_sealed_plaintext(
    const std::filesystem::path& path, const SealedPlaintext& sealed,
    const std::optional<FileVersion>& renamed_from, const OverwriteStart& starting) {
  const auto hashes_to_sealed = [&](int fd) -> Result<bool, std::string> {
    auto hash = file_sha256_hex(fd, sealed.size);
    if (!hash) return unexpected(std::move(hash.error()));
    return *hash && core::constant_time_equal(**hash, sealed.sha256_hex);
  };
  return erase_when_proven(path, sealed.size, renamed_from, hashes_to_sealed, starting);
}

Result<SealedErasure, std::string> erase_leftover(const std::filesystem::path& path,
                                                  std::uint64_t size,
                                                  const ContentProof& is_leftover) {
  return erase_when_proven(path, size, std::nullopt, is_leftover, {});
}

Result<std::optional<std::string>, std::string> file_sha256_hex(int fd, std::uint64_t size) {
  core::Sha256 hash;
  std::vector<std::uint8_t> block(kReadBlock);
  for (std::uint64_t offset = 0; offset < size;) {
    const auto piece = std::span(block).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, block.size())));
    auto read = read_at(fd, piece, offset);
    if (!read) return unexpected(std::move(read.error()));
    if (*read < piece.size()) return std::optional<std::string>();
    hash.update(piece);
    offset += piece.size();
  }
  return std::optional<std::string>(core::hex_lower_32(hash.finish()));
}

}  // namespace lumra::services
