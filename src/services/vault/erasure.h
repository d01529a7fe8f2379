#pragma once

// Erasing a plaintext once its sealed copy is in Vault, so that a crash on the way never
// leaves a half-overwritten file under a name the drop-folder worker would seal again:
// the plaintext first moves to a hidden name in DropToEncrypt, beside a record naming the
// vault file that holds its content; the next start finishes the erasure or gives the
// file its name back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lumra/core/result.h"

namespace lumra::services {

// Every hidden name of an erasure starts so: ".lumra-erase-{16 hex digits}" holds the
// plaintext and ".lumra-erase-{16 hex digits}.record" its record.
inline constexpr std::string_view kErasurePrefix = ".lumra-erase-";

struct ErasureRecord {
  std::string original;    // the plaintext's name in DropToEncrypt
  std::string vault_name;  // the vault file that holds its content
  std::uint64_t size = 0;  // the plaintext's size, which overwriting keeps

  bool operator==(const ErasureRecord&) const = default;
};

// The record as stored: a version line and the three fields, each ended by a NUL byte,
// which no file name holds.
[[nodiscard]] std::string erasure_record_text(const ErasureRecord& record);
// A stored record; the error says what is wrong with it. The original must be a name the
// worker seals and the vault name a valid vault file name.
[[nodiscard]] Result<ErasureRecord, std::string> parse_erasure_record(std::string_view text);

// The hidden names of one erasure in DropToEncrypt.
struct ErasureNames {
  std::filesystem::path plaintext;
  std::filesystem::path record;
};

// Writes `record` under a fresh hidden name in `drop_folder`, whole and synced, its name
// on disk too; the error is the OS error text, and then no record is left.
[[nodiscard]] Result<ErasureNames, std::string> write_erasure_record(
    const std::filesystem::path& drop_folder, const ErasureRecord& record);

// Renames the plaintext `original` in `drop_folder` to its hidden name and makes that
// durable; the error is the OS error text. A failed sync leaves the plaintext hidden:
// overwriting it while its new name might not survive a crash could leave it half
// overwritten under the old one, to be sealed again.
[[nodiscard]] Result<void, std::string> move_plaintext_aside(
    const std::filesystem::path& drop_folder, std::string_view original, const ErasureNames& names);

// Removes the record of a finished erasure, durably.
void remove_erasure_record(const std::filesystem::path& drop_folder, const ErasureNames& names);

// Gives the hidden plaintext back the name `original`, or the first free "{stem}
// ({n}){extension}" form of it, and removes its record; nothing is ever replaced. Answers
// the name given, or the OS error text with the plaintext still hidden.
[[nodiscard]] Result<std::string, std::string> give_name_back(
    const std::filesystem::path& drop_folder, std::string_view original, const ErasureNames& names);

// Whether `entry` of DropToEncrypt is the name of an erasure's record.
[[nodiscard]] bool is_erasure_record(std::string_view entry);

// Finishes the erasure that a crash interrupted, whose record is `entry` of DropToEncrypt
// in the vault under `root`: a hidden plaintext whose vault file opens, to its inner
// header, with the key the keyring holds is overwritten and removed; any other gets its
// name back. A record without its plaintext goes. Anything but a regular file of this
// user under a record's name is left alone. Reports through `log`; false when the
// keyring could not be asked, so that the erasure must wait for another pass.
[[nodiscard]] bool finish_interrupted_erasure(const std::filesystem::path& root,
                                              std::string_view entry,
                                              const std::function<void(std::string_view)>& log);

}  // namespace lumra::services
