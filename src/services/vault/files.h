#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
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

// Writes `content` into `inbox` under `wanted_name`, or under "{stem} (n){extension}"
// for the first n from 1 to 9999 whose name is free; an existing file is never replaced.
// The file appears under its name only once complete and synced, readable by the user
// alone; after any failure nothing of it is left.
[[nodiscard]] Result<InboxFile, std::string> write_inbox_file(
    const std::filesystem::path& inbox, std::string_view wanted_name,
    std::span<const std::uint8_t> content);

// Gives the complete file at `source` its name in `folder`: `wanted_name`, or
// "{stem} (n){extension}" for the first n from 1 to 9999 whose name is free, as a second
// hard link; an existing entry is never replaced. The caller removes `source`. The error
// is the errno of the failed link, EEXIST when every candidate was taken.
[[nodiscard]] Result<InboxFile, int> link_under_free_name(const std::filesystem::path& source,
                                                          const std::filesystem::path& folder,
                                                          std::string_view wanted_name);

// Gives a whole staged file its name in `inbox`, chosen as write_inbox_file chooses it;
// an existing file is never replaced. The error is write_inbox_file's text; a staged file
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
