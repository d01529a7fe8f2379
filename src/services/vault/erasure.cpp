#include "services/vault/erasure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/engine/open_file.h"
#include "lumra/core/engine/open_paths.h"
#include "lumra/core/engine/open_stream.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/split.h"
#include "lumra/core/text/utf8.h"
#include "services/fs/atomic_file.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"
#include "services/keystore/keyring_durability.h"
#include "services/keystore/keystore.h"
#include "services/vault/files.h"
#include "services/vault/layout.h"
#include "services/vault/names.h"
#include "services/vault/read_back.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordVersion = "lumra-erase 3";
// Written by earlier releases, which wrote zeros over the plaintext right after the move
// aside without marking it; the first held no hash.
constexpr std::string_view kUnmarkedRecordVersion = "lumra-erase 2";
constexpr std::string_view kFirstRecordVersion = "lumra-erase 1";
constexpr std::size_t kSha256HexDigits = 64;
constexpr std::string_view kOverwriteBegun = "overwrite begun";
// Where a marked record is written before it replaces the record.
constexpr std::string_view kNextRecordSuffix = ".next";
constexpr std::string_view kRecordSuffix = ".record";
constexpr std::size_t kIdDigits = 16;
// Two names of at most 255 bytes, a number and a hash.
constexpr std::size_t kRecordLimit = 4096;
// A fresh random id meets an existing one only by design of someone else; a few tries
// are plenty.
constexpr int kIdAttempts = 16;

std::string random_id() {
  std::uint64_t random = 0;
  core::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random));
  std::array<char, kIdDigits + 1> id{};
  std::snprintf(id.data(), id.size(), "%016llx", static_cast<unsigned long long>(random));
  return id.data();
}

fs::path next_record_of(const ErasureNames& names) {
  return names.record.string() + std::string(kNextRecordSuffix);
}

ErasureNames names_of(const fs::path& drop_folder, std::string_view id) {
  const std::string plaintext = std::string(kErasurePrefix) + std::string(id);
  return {drop_folder / plaintext, drop_folder / (plaintext + std::string(kRecordSuffix))};
}

bool is_lowercase_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The id in a record's name, or nothing when `entry` names no record.
std::string_view record_id(std::string_view entry) {
  if (!entry.starts_with(kErasurePrefix) || !entry.ends_with(kRecordSuffix)) return {};
  const std::string_view id = entry.substr(
      kErasurePrefix.size(), entry.size() - kErasurePrefix.size() - kRecordSuffix.size());
  return id.size() == kIdDigits && is_lowercase_hex(id) ? id : std::string_view();
}

// Whether `path` is a record as this program writes one: a regular file of this user. A
// link or another user's file of that name is none of its own, and is left alone.
bool is_own_record(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == ::geteuid();
}

bool is_taken(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Creates the record at `path` exclusively, which makes its id this erasure's alone, and
// writes and syncs it; false when the name is taken. A record is whole before the
// plaintext moves beside it, so one cut short by a crash stands alone and goes at the next
// start. On failure nothing is left.
Result<bool, std::string> create_record(const fs::path& path, std::string_view text) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    return unexpected(core::os_error_text(errno));
  }
  Result<void, std::string> written = write_all(fd.get(), core::bytes_of(text));
  if (written) written = sync_file(fd.get());
  if (written && fd.close() != 0) written = unexpected(core::os_error_text(errno));
  if (!written) {
    ::unlink(path.c_str());
    return unexpected(std::move(written.error()));
  }
  return true;
}

// A name the worker seals: one visible component of valid UTF-8.
bool is_dropped_name(std::string_view name) {
  return !name.empty() && name.size() <= core::kMaxFileNameBytes && !name.starts_with('.') &&
         name.find('/') == std::string_view::npos && core::is_valid_utf8(name);
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// The vault file of a record, opened with the key the keyring holds for it.
struct SealedCopy {
  RegularFile file;
  core::SecretBytes key;
  SealedPlaintext plaintext;
};

// The vault file of `record`, when it stands, whole as its outer header tells, and opens
// to its inner header with the key the keyring holds for it, sealed from a file of the
// record's size and hash. The error is the keyring's, which could not be asked.
Result<std::optional<SealedCopy>, std::string> open_sealed_copy(const fs::path& vault_folder,
                                                                const ErasureRecord& record) {
  auto stored = keystore_get(vault_key_account(record.vault_name));
  if (!stored) return unexpected(stored.error().message());
  if (!stored->has_value()) return std::nullopt;
  auto key = parse_vault_key(core::text_of((*stored)->span()));
  if (!key) return std::nullopt;
  auto file = open_regular_file(vault_folder / record.vault_name, SymlinkPolicy::Refuse);
  if (!file) return std::nullopt;
  auto header =
      core::open_file_header(file->fd.get(), core::AesKey(key->span().data(), core::kAesKeyBytes));
  const bool holds = header && header->originalSize == record.size &&
                     (record.sha256_hex.empty() || header->fileRootHash == record.sha256_hex);
  if (!holds) return std::nullopt;
  return SealedCopy{std::move(*file), std::move(*key),
                    SealedPlaintext{header->originalSize, header->fileRootHash}};
}

// Whether the regular file at `path` has `size` bytes whose SHA-256 is `sha256_hex`; false
// when it is none or cannot be read.
bool hashes_to(const fs::path& path, std::uint64_t size, std::string_view sha256_hex) {
  auto file = open_regular_file(path, SymlinkPolicy::Refuse);
  if (sha256_hex.empty() || !file || file->size != size) return false;
  auto hash = file_sha256_hex(file->fd.get(), size);
  return hash && *hash && core::constant_time_equal(**hash, sha256_hex);
}

using Log = std::function<void(std::string_view)>;

// Gives the hidden plaintext its name back: the name given, or none (told in the log).
std::optional<std::string> give_back(const fs::path& root, const ErasureRecord& record,
                                     const ErasureNames& names, const Log& log) {
  auto given = give_name_back(root / kDropFolder, record.original, names);
  if (!given) {
    log("failed to give " + record.original + " its name back (kept as " +
        names.plaintext.filename().string() + "): " + given.error());
    return std::nullopt;
  }
  return std::move(*given);
}

// Gives the hidden plaintext its name back; `made_from_it`, a vault file that does not
// hold it, then goes with its key.
void restore(const fs::path& root, const ErasureRecord& record, const ErasureNames& names,
             std::string_view why, const Log& log, const SealedCopy* made_from_it = nullptr) {
  const auto given = give_back(root, record, names, log);
  if (!given) return;
  std::string withdrawn;
  if (made_from_it) {
    withdraw_vault_file(root / kVaultFolder, record.vault_name, made_from_it->key.span());
    withdrawn = "; " + record.vault_name + " was withdrawn";
  }
  log("erasing " + record.original + " was interrupted and " + std::string(why) +
      "; restored in DropToEncrypt as " + *given + withdrawn);
}

// Gives back a hidden plaintext that changed before any of it was overwritten: another
// program wrote to it while it waited. Its vault file `copy`, when it opens to the version
// before, goes only when the running worker that made it saw the change itself (`origin`):
// what a crash, a power cut or an earlier release left never takes a vault file that opens.
void restore_unerased(const fs::path& root, const ErasureRecord& record,
                      const ErasureNames& names, ErasureOrigin origin, const SealedCopy* copy,
                      const Log& log) {
  const auto given = give_back(root, record, names, log);
  if (!given) return;
  std::string vault_file;
  if (copy && origin == ErasureOrigin::ThisRun) {
    withdraw_vault_file(root / kVaultFolder, record.vault_name, copy->key.span());
    vault_file = "; " + record.vault_name + " was withdrawn";
  } else if (copy) {
    vault_file = " beside " + record.vault_name + ", which keeps the version sealed before";
  }
  log(record.original + " changed while it waited hidden as " +
      names.plaintext.filename().string() +
      " to be erased, before any of it was overwritten; restored in DropToEncrypt as " + *given +
      vault_file);
}

// Keeps what cannot be proven to be the original under the damaged name, visible and
// never sealed, and drops its record.
void keep_as_damaged(const fs::path& drop_folder, const ErasureRecord& record,
                     const ErasureNames& names, const Log& log) {
  const std::string hidden = names.plaintext.filename().string();
  auto kept =
      rename_under_free_name(drop_folder, hidden, record.original + std::string(kDamagedSuffix));
  if (!kept || !*kept) {
    const std::string why = !kept ? io_error_text(kept.error()) : core::os_error_text(EEXIST);
    log("erasing " + record.original +
        " was interrupted and what is left may be damaged; kept as " + hidden + ": " + why);
    return;
  }
  remove_erasure_record(drop_folder, names);
  log("erasing " + record.original + " was interrupted, " + record.vault_name +
      " does not open and what is left cannot be proven whole; kept as " + **kept +
      " in DropToEncrypt, not sealed");
}

std::string waits_text(const ErasureRecord& record, const ErasureNames& names) {
  return record.original + " stays hidden as " + names.plaintext.filename().string() +
         " until it can be erased: ";
}

// What an erasure answered, for the pass: true once the erasure is over, false when it
// must wait for another pass.
bool erasure_over(const fs::path& drop_folder, const ErasureRecord& record,
                  const ErasureNames& names, const Result<SealedErasure, std::string>& erased,
                  const Log& log) {
  if (!erased) {
    log(waits_text(record, names) + erased.error());
    return false;
  }
  switch (*erased) {
    case SealedErasure::Erased:
    case SealedErasure::OtherLinks:
      remove_erasure_record(drop_folder, names);
      return true;
    case SealedErasure::InUse:
      log(waits_text(record, names) + "another program has it open");
      return false;
    case SealedErasure::Replaced:
    case SealedErasure::NotTheSealed:
      // It changed after it was looked at: the next pass looks again.
      return false;
  }
  return false;
}

// Erases the hidden plaintext, which hashed to `copy`'s content, once its hidden name, the
// vault file's name and the keyring's files are on disk and the vault file read back from
// the disk opens to it; false when it must wait for another pass.
bool erase_proven(const fs::path& root, ErasureRecord record, const ErasureNames& names,
                  const SealedCopy& copy, const fs::path& keyring_folder, const Log& log) {
  const fs::path drop_folder = root / kDropFolder;
  // A move aside whose folder sync failed is made durable first: else a crash could leave
  // the plaintext half overwritten under its name, to be sealed again.
  Result<void, std::string> ready = sync_folder_checked(drop_folder);
  if (ready) ready = sync_folder_checked(root / kVaultFolder);
  if (ready) {
    if (auto durable = make_keyring_durable(keyring_folder); !durable) {
      ready = unexpected(std::move(durable.error()));
    }
  }
  auto fault = ready ? read_back_fault(root / kVaultFolder, record.vault_name, copy.plaintext)
                     : unexpected(std::move(ready.error()));
  if (!fault) {
    log(waits_text(record, names) + fault.error());
    return false;
  }
  if (*fault) {
    restore(root, record, names,
            record.vault_name + ", read back from the disk, does not open to it: " + **fault, log,
            &copy);
    return true;
  }
  // A record of the first form has no hash; the one its vault file opens to is the same.
  if (record.sha256_hex.empty()) record.sha256_hex = copy.plaintext.sha256_hex;
  auto erased = erase_sealed_plaintext(names.plaintext, copy.plaintext, std::nullopt, [&] {
    return mark_overwrite_begun(drop_folder, record, names);
  });
  return erasure_over(drop_folder, record, names, erased, log);
}

// The erasure whose overwrite had begun: what is left is erased when every byte is zero
// or the vault file's; else it is no longer what the overwrite left, and gets its name
// back beside the vault file.
bool erase_leftover_of(const fs::path& root, const ErasureRecord& record, const ErasureNames& names,
                       const SealedCopy& copy, const Log& log) {
  const fs::path drop_folder = root / kDropFolder;
  auto erased = erase_leftover(names.plaintext, record.size, [&](int fd) {
    return is_partly_zeroed_leftover(fd, copy.file.fd.get(), copy.key.span());
  });
  if (erased && *erased == SealedErasure::NotTheSealed) {
    restore(root, record, names, "it changed since it was sealed as " + record.vault_name, log);
    return true;
  }
  return erasure_over(drop_folder, record, names, erased, log);
}

// The erasure whose plaintext is hidden beside its record.
bool finish_hidden(const fs::path& root, const ErasureRecord& record, const ErasureNames& names,
                   const fs::path& keyring_folder, ErasureOrigin origin, const Log& log) {
  auto copy = open_sealed_copy(root / kVaultFolder, record);
  if (!copy) {
    log("OS keyring unavailable; " + record.original + " stays hidden as " +
        names.plaintext.filename().string() + " until " + record.vault_name +
        " can be checked: " + copy.error());
    return false;
  }
  const fs::path drop_folder = root / kDropFolder;
  const std::string& sealed_hash =
      !record.sha256_hex.empty() ? record.sha256_hex
                                 : (*copy ? (*copy)->plaintext.sha256_hex : record.sha256_hex);
  const bool whole = hashes_to(names.plaintext, record.size, sealed_hash);
  if (*copy && whole) return erase_proven(root, record, names, **copy, keyring_folder, log);
  if (whole) {
    restore(root, record, names, record.vault_name + " does not hold it", log);
  } else if (!record.overwrite_may_have_begun()) {
    // Zeros another program wrote over it while it waited count as such an edit too.
    restore_unerased(root, record, names, origin, *copy ? &**copy : nullptr, log);
  } else if (!*copy) {
    keep_as_damaged(drop_folder, record, names, log);
  } else {
    return erase_leftover_of(root, record, names, **copy, log);
  }
  return true;
}

// The erasure whose plaintext still has its name: a crash came between the record and the
// move aside. Erased from its vault file when that holds it, never sealed twice.
bool finish_named(const fs::path& root, const ErasureRecord& record, const ErasureNames& names,
                  const fs::path& keyring_folder, ErasureOrigin origin, const Log& log) {
  const fs::path drop_folder = root / kDropFolder;
  const fs::path named = drop_folder / record.original;
  if (!is_taken(named)) {
    remove_erasure_record(drop_folder, names);
    return true;
  }
  auto copy = open_sealed_copy(root / kVaultFolder, record);
  if (!copy) {
    log("OS keyring unavailable; erasing " + record.original + " waits until " + record.vault_name +
        " can be checked: " + copy.error());
    return false;
  }
  if (!*copy || !hashes_to(named, record.size, (*copy)->plaintext.sha256_hex)) {
    // Not sealed, or changed since: the scan seals it as any other file.
    remove_erasure_record(drop_folder, names);
    return true;
  }
  if (auto moved = move_plaintext_aside(drop_folder, record.original, names); !moved) {
    log("failed to erase " + record.original + " after sealing it as " + record.vault_name + ": " +
        moved.error());
    return false;
  }
  return finish_hidden(root, record, names, keyring_folder, origin, log);
}

}  // namespace

std::string erasure_record_text(const ErasureRecord& record) {
  std::string text;
  for (const std::string& field : {std::string(kRecordVersion), record.original, record.vault_name,
                                   std::to_string(record.size), record.sha256_hex}) {
    text += field;
    text += '\0';
  }
  if (record.overwrite_begun) {
    text += kOverwriteBegun;
    text += '\0';
  }
  return text;
}

Result<ErasureRecord, std::string> parse_erasure_record(std::string_view text) {
  const std::vector<std::string_view> fields = core::split(text, '\0');
  const bool first_version = fields.size() == 5 && fields[0] == kFirstRecordVersion;
  const bool marks_overwrite = fields[0] == kRecordVersion;
  const bool overwrite_begun = fields.size() == 7 && fields[5] == kOverwriteBegun;
  const bool hashed = (fields.size() == 6 || overwrite_begun) &&
                      (marks_overwrite || fields[0] == kUnmarkedRecordVersion) &&
                      fields[4].size() == kSha256HexDigits && is_lowercase_hex(fields[4]);
  const auto size = first_version || hashed ? parse_size(fields[3]) : std::nullopt;
  const bool valid = size && is_dropped_name(fields[1]) && validate_vault_file_name(fields[2]) &&
                     fields.back().empty();
  if (!valid) return unexpected(std::string("invalid erasure record"));
  return ErasureRecord{std::string(fields[1]),
                       std::string(fields[2]),
                       *size,
                       hashed ? std::string(fields[4]) : std::string(),
                       overwrite_begun,
                       marks_overwrite};
}

Result<ErasureNames, std::string> write_erasure_record(const fs::path& drop_folder,
                                                       const ErasureRecord& record) {
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    ErasureNames names = names_of(drop_folder, random_id());
    if (is_taken(names.plaintext)) continue;
    auto created = create_record(names.record, erasure_record_text(record));
    if (!created) return unexpected(std::move(created.error()));
    if (!*created) continue;
    if (auto synced = sync_folder_checked(drop_folder); !synced) {
      ::unlink(names.record.c_str());
      return unexpected(std::move(synced.error()));
    }
    return names;
  }
  return unexpected(core::os_error_text(EEXIST));
}

Result<void, std::string> move_plaintext_aside(const fs::path& drop_folder,
                                               std::string_view original,
                                               const ErasureNames& names) {
  auto plaintext = open_regular_file(drop_folder / original, SymlinkPolicy::Refuse);
  if (!plaintext) return unexpected(std::move(plaintext.error()));
  if (auto durable = sync_file(plaintext->fd.get()); !durable) return durable;
  // The hidden name is fresh (write_erasure_record found it free), so nothing is replaced.
  if (::rename((drop_folder / original).c_str(), names.plaintext.c_str()) != 0) {
    return unexpected(core::os_error_text(errno));
  }
  return sync_folder_checked(drop_folder);
}

Result<void, std::string> mark_overwrite_begun(const fs::path& drop_folder, ErasureRecord record,
                                               const ErasureNames& names) {
  record.overwrite_begun = true;
  const fs::path next = next_record_of(names);
  // What a crash left of an earlier attempt.
  ::unlink(next.c_str());
  auto created = create_record(next, erasure_record_text(record));
  if (!created) return unexpected(std::move(created.error()));
  if (!*created) return unexpected(core::os_error_text(EEXIST));
  if (::rename(next.c_str(), names.record.c_str()) != 0) {
    const int error = errno;
    ::unlink(next.c_str());
    return unexpected(core::os_error_text(error));
  }
  return sync_folder_checked(drop_folder);
}

void remove_erasure_record(const fs::path& drop_folder, const ErasureNames& names) {
  ::unlink(names.record.c_str());
  ::unlink(next_record_of(names).c_str());
  sync_folder(drop_folder);
}

void delete_vault_key_if_held(std::string_view vault_name, std::span<const std::uint8_t> key) {
  const std::string account = vault_key_account(vault_name);
  auto stored = keystore_get(account);
  if (!stored || !stored->has_value()) return;
  auto held = parse_vault_key(core::text_of((*stored)->span()));
  if (held && core::constant_time_equal(held->span(), key)) (void)keystore_delete(account);
}

void withdraw_vault_file(const fs::path& vault_folder, std::string_view vault_name,
                         std::span<const std::uint8_t> key) {
  ::unlink((vault_folder / vault_name).c_str());
  sync_folder(vault_folder);
  delete_vault_key_if_held(vault_name, key);
}

Result<std::string, std::string> give_name_back(const fs::path& drop_folder,
                                                std::string_view original,
                                                const ErasureNames& names) {
  auto given = rename_under_free_name(drop_folder, names.plaintext.filename().string(), original);
  if (!given) return unexpected(io_error_text(given.error()));
  if (!*given) return unexpected(core::os_error_text(EEXIST));
  remove_erasure_record(drop_folder, names);
  return std::move(**given);
}

Result<bool, std::string> is_partly_zeroed_leftover(int fd, int vault_fd,
                                                    std::span<const std::uint8_t> key) {
  const auto aes_key = core::as_aes_key(key);
  if (!aes_key) return false;
  // What the vault file holds on the disk is what may stand for the plaintext once it is
  // gone.
  forget_cached_pages(vault_fd);
  auto header = core::open_file_header(vault_fd, *aes_key);
  struct stat left {};
  if (::fstat(fd, &left) != 0) return unexpected(core::os_error_text(errno));
  if (!header || static_cast<std::uint64_t>(left.st_size) != header->originalSize) return false;
  const std::uint64_t chunk_size = header->chunkSize;
  std::optional<std::string> read_failure;
  bool partly = true;
  std::vector<std::uint8_t> leftover;
  const auto compare =
      [&](std::uint32_t index,
          std::span<const std::uint8_t> chunk) -> Result<void, core::ContainerError> {
    leftover.resize(chunk.size());
    auto read = read_at(fd, leftover, std::uint64_t{index} * chunk_size);
    if (!read) read_failure = read.error();
    partly = read && *read == chunk.size();
    for (std::size_t byte = 0; partly && byte < chunk.size(); ++byte) {
      partly = leftover[byte] == 0 || leftover[byte] == chunk[byte];
    }
    explicit_bzero(leftover.data(), leftover.size());
    // Ends the opening at the first chunk that tells.
    if (!partly)
      return unexpected(core::ContainerError::plain(core::ContainerError::Kind::BadInput));
    return {};
  };
  auto opened = open_vault_frames(vault_fd, std::move(*header), *aes_key, compare);
  if (read_failure) return unexpected(std::move(*read_failure));
  if (!opened && opened.error().side == core::EngineError::Side::Input) {
    return unexpected(opened.error().message());
  }
  return partly && opened.has_value();
}

bool is_erasure_record(std::string_view entry) {
  return !record_id(entry).empty();
}

bool finish_interrupted_erasure(const fs::path& root, std::string_view entry,
                                const fs::path& keyring_folder, ErasureOrigin origin,
                                const Log& log) {
  const fs::path drop_folder = root / kDropFolder;
  const ErasureNames names = names_of(drop_folder, record_id(entry));
  if (!is_own_record(names.record)) return true;
  struct stat plaintext {};
  const bool hidden = ::lstat(names.plaintext.c_str(), &plaintext) == 0;
  if (!hidden && errno != ENOENT) return true;
  const std::string unreadable = "unreadable erasure record " + std::string(entry) + ": ";
  auto text = read_regular_file(names.record, kRecordLimit);
  Result<ErasureRecord, std::string> record =
      text ? parse_erasure_record(*text) : unexpected(std::move(text.error()));
  if (!record) {
    if (!hidden) {
      remove_erasure_record(drop_folder, names);
    } else {
      log(unreadable + record.error() + "; left in place");
    }
    return true;
  }
  if (!hidden) return finish_named(root, *record, names, keyring_folder, origin, log);
  return finish_hidden(root, *record, names, keyring_folder, origin, log);
}

}  // namespace lumra::services
