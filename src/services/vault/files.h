#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumra/core/engine/staged_file.h"
#include "lumra/core/result.h"

namespace lumra::services {

// Plaintext sources larger than this are removed without being overwritten first.
inline constexpr std::uint64_t kSecureDeleteLimit = 128ull * 1024 * 1024;

struct InboxFile {
  std::string name;            // the name written, after any " (n)" renaming
  std::filesystem::path path;  // its full path
};

// Writes `content` into `inbox` under the name commit_inbox_file chooses. The file
// appears under its name only once complete and synced, readable by the user alone, on
// file systems without hard links too; after any failure nothing of it is left.
[[nodiscard]] Result<InboxFile, std::string> write_inbox_file(
    const std::filesystem::path& inbox, std::string_view wanted_name,
    std::span<const std::uint8_t> content);

// A new staged file in `folder`, to be named with commit_under_free_name.
[[nodiscard]] Result<core::StagedFile, core::ContainerError> stage_file_in(
    const std::filesystem::path& folder);

// Gives a whole staged file its name in the folder it was staged in: `wanted_name` and
// `suffix`, or "{stem} (n){extension}{suffix}" for the first n from 1 to 9999 whose name
// is free, the stem cut short where the name would pass 255 bytes. An existing entry, a
// dangling link included, is never replaced. None when every candidate was taken; the
// staged file is then still uncommitted. The name is durable only once the caller has
// synced the folder (sync_folder_checked), whose failure it reports.
[[nodiscard]] Result<std::optional<std::string>, core::ContainerError> commit_under_free_name(
    core::StagedFile& staged, std::string_view wanted_name, std::string_view suffix = {});

// Renames the entry `from` of `folder` to the name commit_under_free_name would choose,
// never replacing an entry. None when every candidate was taken; `from` then stays.
[[nodiscard]] Result<std::optional<std::string>, core::ContainerError> rename_under_free_name(
    const std::filesystem::path& folder, const std::string& from, std::string_view wanted_name);

// commit_under_free_name into `inbox`, synced, with write_inbox_file's error texts; after
// any failure nothing of the file is left, also when its name could not be made durable.
[[nodiscard]] Result<InboxFile, std::string> commit_inbox_file(core::StagedFile& staged,
                                                               const std::filesystem::path& inbox,
                                                               std::string_view wanted_name);

// The OS error text inside an I/O failure of the container engine; any other failure in
// its own words.
[[nodiscard]] std::string io_error_text(const core::ContainerError& error);

// Replaces `destination` with `content` in one step through ".tmp.{pid}.{name}" beside
// it: a reader sees the whole old file or the whole new one, and after a failure no
// temporary file is left. The file is readable by the user alone.
[[nodiscard]] Result<void, std::string> write_vault_file_atomic(
    const std::filesystem::path& destination, std::span<const std::uint8_t> content);

// Which file a name or descriptor stands for and which version of its content. A file is
// the same version only while all of these match: the change time is the kernel's own,
// set to now by every write and by every change of the modification time, so unlike the
// modification time nobody can put it back.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t type = 0;  // the S_IFMT bits of the mode
  std::int64_t size = 0;
  std::int64_t modified_secs = 0;
  std::int64_t modified_nanos = 0;
  std::int64_t changed_secs = 0;
  std::int64_t changed_nanos = 0;

  bool operator==(const FileVersion&) const = default;
};
[[nodiscard]] FileVersion file_version(const struct stat& status);

// Whether `now` is still the version `before` after a rename, which sets the change time:
// the same file, type, size and modification time.
[[nodiscard]] bool same_version_renamed(const FileVersion& now, const FileVersion& before);

// Overwrites a plaintext file with zeros (up to kSecureDeleteLimit) and removes it.
// Only a regular file with no other hard link is overwritten, and only while it is still
// the file that was opened; a symbolic link is removed, never followed; a name that came
// to stand for another file meanwhile is left alone. Failures are not reported.
void secure_delete_file(const std::filesystem::path& path);

// The plaintext a vault file was sealed from, as its inner header tells.
struct SealedPlaintext {
  std::uint64_t size = 0;
  std::string sha256_hex;  // the container's fileRootHash
};

// What erase_sealed_plaintext did.
enum class SealedErasure {
  Erased,        // overwritten (within kSecureDeleteLimit) and removed, or already gone
  OtherLinks,    // the file has other hard links: this name removed, the content kept
  Replaced,      // the name stands for another file, or for no regular file: left alone
  NotTheSealed,  // that file, but changed: not exactly the sealed bytes, or opened by
                 // another program once they were proven: left alone
  InUse,         // another program has it open, or holds a lease on it: left alone
};

// Called once the bytes to erase are proven, just before the first zero is written over
// them; its error (a text) leaves the file untouched.
using OverwriteStart = std::function<Result<void, std::string>()>;

// Erases the plaintext at `path` only when it provably is what was sealed: a regular
// file of `sealed.size` bytes (when `renamed_from` is given, that very file) whose bytes
// hash to `sealed.sha256_hex`. Time stamps cannot prove that: on exFAT the change time is
// the modification time in whole seconds, an edit can put both back, and some file
// systems set the modification time on a rename. While the file is hashed and overwritten
// no other program may have it open: a write lease is taken where the file system grants
// one, and an open by anyone else before the overwrite begins counts as a change; where
// none can be had, no other process may be seen holding it open or mapped. `starting` runs
// before the first zero is written. A file without write permission is removed without
// being overwritten. A symbolic link is never followed. The error is the OS error text of
// a failed read, write or sync, or `starting`'s; the file may then be partly zeroed only
// when `starting` succeeded.
[[nodiscard]] Result<SealedErasure, std::string> erase_sealed_plaintext(
    const std::filesystem::path& path, const SealedPlaintext& sealed,
    const std::optional<FileVersion>& renamed_from = std::nullopt,
    const OverwriteStart& starting = {});

// Whether the file open at `fd` may be erased; the error is the OS error text.
using ContentProof = std::function<Result<bool, std::string>(int fd)>;

// Erases what an interrupted overwrite left at `path`, as erase_sealed_plaintext erases a
// plaintext: a regular file of `size` bytes for which `is_leftover` holds, proven and
// overwritten while no other program has it open. NotTheSealed when it does not hold.
[[nodiscard]] Result<SealedErasure, std::string> erase_leftover(const std::filesystem::path& path,
                                                                std::uint64_t size,
                                                                const ContentProof& is_leftover);

// The SHA-256, as 64 lowercase hexadecimal digits, of the first `size` bytes of the file
// open at `fd`; none when it ends before. The error is the OS error text.
[[nodiscard]] Result<std::optional<std::string>, std::string> file_sha256_hex(int fd,
                                                                              std::uint64_t size);

}  // namespace lumra::services
