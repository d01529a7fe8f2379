#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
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

// Gives a whole staged file its name in `folder` (the folder it was staged in):
// `wanted_name`, or "{stem} (n){extension}" for the first n from 1 to 9999 whose name is
// free, the stem cut short where the name would pass 255 bytes. An existing entry, a
// dangling link included, is never replaced. None when every candidate was taken; the
// staged file is then still uncommitted.
[[nodiscard]] Result<std::optional<std::string>, core::ContainerError> commit_under_free_name(
    core::StagedFile& staged, const std::filesystem::path& folder, std::string_view wanted_name);

// commit_under_free_name into `inbox`, with write_inbox_file's error texts; a staged file
// that stays unnamed leaves nothing behind.
[[nodiscard]] Result<InboxFile, std::string> commit_inbox_file(core::StagedFile& staged,
                                                               const std::filesystem::path& inbox,
                                                               std::string_view wanted_name);

// The OS error text inside an I/O failure of the container engine; any other failure in
// its own words.
[[nodiscard]] std::string io_error_text(const core::ContainerError& error);

// Replaces `destination` with `content` in one step through ".tmp.{pid}.{name}" beside
// it: a reader sees the whole old file or the whole new one, and after a failure no
// temporary file is left.
[[nodiscard]] Result<void, std::string> write_vault_file_atomic(
    const std::filesystem::path& destination, std::span<const std::uint8_t> content);

// Overwrites a plaintext file with zeros (up to kSecureDeleteLimit) and removes it.
// Only a regular file with no other hard link is overwritten, and only while it is still
// the file that was opened; a symbolic link is removed, never followed; a name that came
// to stand for another file meanwhile is left alone. Failures are not reported.
void secure_delete_file(const std::filesystem::path& path);

// What secure_delete_sealed_file did.
enum class SecureDeleteOutcome {
  Erased,        // overwritten (within kSecureDeleteLimit) and removed, or already gone
  OtherLinks,    // the file has other hard links: this name removed, the content kept
  NotTheSealed,  // the name stands for another file, or the file changed: left alone
};

// secure_delete_file for a file that was sealed from the descriptor whose status is
// `sealed`: only that very file (device and inode), unchanged since (size and
// modification time), is overwritten and removed.
[[nodiscard]] SecureDeleteOutcome secure_delete_sealed_file(const std::filesystem::path& path,
                                                            const struct stat& sealed);

}  // namespace lumra::services
