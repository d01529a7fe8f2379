#pragma once

// Erasing a plaintext once its sealed copy is in Vault, so that a crash on the way never
// leaves a half-overwritten file under a name the drop-folder worker would seal again:
// a record naming the vault file and the plaintext's hash is written before that vault
// file is named, then the plaintext moves to a hidden name beside it; the next start
// finishes the erasure, gives the file its name back, or keeps what cannot be proven
// whole under a damaged name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lumra/core/result.h"

namespace lumra::services {

// Every hidden name of an erasure starts so: ".lumra-erase-{16 hex digits}" holds the
// plaintext and ".lumra-erase-{16 hex digits}.record" its record.
inline constexpr std::string_view kErasurePrefix = ".lumra-erase-";

// What an interrupted erasure left that cannot be proven to be the original, and that no
// vault file can give back, is kept visible in DropToEncrypt as "{original}.lumra-damaged"
// (or a " (n)" form of it) for the user to look at. The worker never seals such a file.
inline constexpr std::string_view kDamagedSuffix = ".lumra-damaged";

struct ErasureRecord {
  std::string original;    // the plaintext's name in DropToEncrypt
  std::string vault_name;  // the vault file that holds its content
  std::uint64_t size = 0;  // the plaintext's size, which overwriting keeps
  // The SHA-256 of the plaintext as 64 lowercase hexadecimal digits; empty in a record of
  // the first version, which had none.
  std::string sha256_hex;
  // Set, on disk, before the first zero is written over the plaintext: only then may what
  // is left be taken for a plaintext half overwritten.
  bool overwrite_begun = false;
  // Whether the record is of the form that marks the overwrite's start. Earlier releases
  // wrote zeros without marking them first, so with one of their records an overwrite may
  // have begun whatever it says.
  bool marks_overwrite = true;

  // Whether zeros may have been written over the plaintext.
  [[nodiscard]] bool overwrite_may_have_begun() const { return overwrite_begun || !marks_overwrite; }

  bool operator==(const ErasureRecord&) const = default;
};

// The record as stored: a version line and the four fields, each ended by a NUL byte,
// which no file name holds, then "overwrite begun" and a NUL once it has. Records of the
// releases before, which never marked the overwrite (the first without the hash), are
// read as they were meant; this one is always written in the current form.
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

// Makes the plaintext `original` in `drop_folder` durable, then renames it to its hidden
// name and makes that durable too; the error is the OS error text. Its bytes reach the
// disk first: a power cut could otherwise leave the hidden name over an empty or partly
// written file beside a vault file that holds it whole. A failed folder sync leaves the
// plaintext hidden: overwriting it while its new name might not survive a crash could
// leave it half overwritten under the old one, to be sealed again.
[[nodiscard]] Result<void, std::string> move_plaintext_aside(
    const std::filesystem::path& drop_folder, std::string_view original, const ErasureNames& names);

// Replaces the record of `names` with `record` marked as overwrite begun, whole and
// durably; the error is the OS error text, and then the record is as it was.
[[nodiscard]] Result<void, std::string> mark_overwrite_begun(
    const std::filesystem::path& drop_folder, ErasureRecord record, const ErasureNames& names);

// Removes the record of a finished erasure, durably.
void remove_erasure_record(const std::filesystem::path& drop_folder, const ErasureNames& names);

// Gives the hidden plaintext back the name `original`, or the first free "{stem}
// ({n}){extension}" form of it, and removes its record; nothing is ever replaced. Answers
// the name given, or the OS error text with the plaintext still hidden.
[[nodiscard]] Result<std::string, std::string> give_name_back(
    const std::filesystem::path& drop_folder, std::string_view original, const ErasureNames& names);

// Removes the key of the vault file `vault_name` from the keyring when the keyring holds
// `key` for it; an entry that holds another key belongs to whoever wrote it, and stays.
void delete_vault_key_if_held(std::string_view vault_name, std::span<const std::uint8_t> key);

// Withdraws a vault file made from a plaintext that was not erased: the vault file in
// `vault_folder` goes, durably, and its key with it when the keyring holds `key` for it.
void withdraw_vault_file(const std::filesystem::path& vault_folder, std::string_view vault_name,
                         std::span<const std::uint8_t> key);

// Whether the file open at `fd` is what an interrupted overwrite with zeros leaves of the
// plaintext of the vault file open at `vault_fd`, sealed with `key`: of the same size, each
// byte zero or the plaintext's. The vault file is opened frame by frame in memory, so no
// plaintext is written anywhere; one that does not open proves nothing (false). The error
// is the OS error text of reading `fd`.
[[nodiscard]] Result<bool, std::string> is_partly_zeroed_leftover(
    int fd, int vault_fd, std::span<const std::uint8_t> key);

// Whether `entry` of DropToEncrypt is the name of an erasure's record.
[[nodiscard]] bool is_erasure_record(std::string_view entry);

// Who left an interrupted erasure.
enum class ErasureOrigin {
  // An earlier run of the worker, cut short by a crash, a power cut or a kill, or an
  // earlier release: what it left is never a reason to withdraw a vault file that opens.
  EarlierRun,
  // This run of the worker, which handed the erasure over when it could not finish it, and
  // so saw any change to the plaintext since it sealed it happen itself.
  ThisRun,
};

// Finishes the erasure that a crash or a failure interrupted, whose record is `entry` of
// DropToEncrypt in the vault under `root`. Only a plaintext that provably holds what its
// vault file opens to, with the key the keyring holds, is erased, and only once the
// keyring's files are durable (`keyring_folder`, see make_keyring_durable) and the vault
// file read back from the disk opens to it; the vault file it names is never sealed again:
// - a plaintext still under its name goes aside and is erased when it hashes to its vault
//   file's content; else the record goes, and the plaintext is sealed as any other;
// - a hidden plaintext is erased when whole, or, once its record tells that the overwrite
//   may have begun, when it is what that overwrite left of the vault file's content; it
//   gets its name back when whole but its vault file does not open to it, when it changed
//   before the overwrite could have begun, or when it changed since into what no overwrite
//   of an opening vault file left; anything else is kept under the damaged name. A vault
//   file that opens to what was sealed stays, unless `origin` is this run and the
//   plaintext changed before the overwrite began. Nothing is erased while another program
//   has it open.
// A record without its plaintext goes, and anything but a regular file of this user under
// a record's name is left alone. Reports through `log`; false when the erasure must
// wait for another pass: the keyring could not be asked, another program has the file
// open, or a step failed.
[[nodiscard]] bool finish_interrupted_erasure(const std::filesystem::path& root,
                                              std::string_view entry,
                                              const std::filesystem::path& keyring_folder,
                                              ErasureOrigin origin,
                                              const std::function<void(std::string_view)>& log);

}  // namespace lumra::services
