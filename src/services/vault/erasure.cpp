#include "services/vault/erasure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/engine/open_file.h"
#include "lumra/core/engine/open_paths.h"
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

namespace lumra::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordVersion = "lumra-erase 2";
// Written by earlier versions: no hash.
constexpr std::string_view kFirstRecordVersion = "lumra-erase 1";
constexpr std::size_t kSha256HexDigits = 64;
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

// The SHA-256 of the regular file at `path` when it has `size` bytes; none when it is
// none or cannot be read.
std::optional<std::string> hash_of(const fs::path& path, std::uint64_t size) {
  auto file = open_regular_file(path, SymlinkPolicy::Refuse);
  if (!file || file->size != size) return std::nullopt;
  auto hash = file_sha256_hex(file->fd.get(), size);
  return hash ? *hash : std::nullopt;
}

// Whether the file at `path` is what an interrupted overwrite left of the content of
// `copy`: the vault file is opened in full, into an unnamed file beside it.
bool is_partly_zeroed(const fs::path& path, const SealedCopy& copy) {
  auto file = open_regular_file(path, SymlinkPolicy::Refuse);
  auto folder = core::open_folder(path.parent_path());
  if (!file || !folder) return false;
  auto opened = core::open_file(
      copy.file.fd.get(), core::AesKey(copy.key.span().data(), core::kAesKeyBytes), folder->get());
  if (!opened) return false;
  auto partly = is_partly_zeroed_copy(file->fd.get(), opened->file.fd());
  return partly && *partly;
}

using Log = std::function<void(std::string_view)>;

void restore(const fs::path& drop_folder, const ErasureRecord& record, const ErasureNames& names,
             std::string_view why, const Log& log) {
  const std::string hidden = names.plaintext.filename().string();
  auto given = give_name_back(drop_folder, record.original, names);
  if (!given) {
    log("failed to give " + record.original + " its name back (kept as " + hidden +
        "): " + given.error());
    return;
  }
  log("erasing " + record.original + " was interrupted and " + std::string(why) +
      "; restored in DropToEncrypt as " + *given);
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

// Erases the hidden plaintext, which hashed to `copy`'s content, once the vault file's
// name and the keyring's files are on disk; false when it must wait for another pass.
bool erase_proven(const fs::path& root, const ErasureRecord& record, const ErasureNames& names,
                  const SealedCopy& copy, const fs::path& keyring_folder, const Log& log) {
  const std::string waits = record.original + " stays hidden as " +
                            names.plaintext.filename().string() + " until it can be erased: ";
  Result<void, std::string> ready = sync_folder_checked(root / kVaultFolder);
  if (ready) {
    if (auto durable = make_keyring_durable(keyring_folder); !durable) {
      ready = unexpected(std::move(durable.error()));
    }
  }
  if (!ready) {
    log(waits + ready.error());
    return false;
  }
  auto erased = erase_sealed_plaintext(names.plaintext, copy.plaintext);
  if (!erased) {
    log(waits + erased.error());
    return false;
  }
  switch (*erased) {
    case SealedErasure::Erased:
    case SealedErasure::OtherLinks:
      remove_erasure_record(root / kDropFolder, names);
      return true;
    case SealedErasure::InUse:
      log(waits + "another program has it open");
      return false;
    case SealedErasure::Replaced:
    case SealedErasure::NotTheSealed:
      // It changed after it was hashed: the next pass looks again.
      return false;
  }
  return false;
}

// The erasure whose plaintext is hidden beside its record.
bool finish_hidden(const fs::path& root, const ErasureRecord& record, const ErasureNames& names,
                   const fs::path& keyring_folder, const Log& log) {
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
  const bool whole = !sealed_hash.empty() && hash_of(names.plaintext, record.size) == sealed_hash;
  if (*copy && whole) return erase_proven(root, record, names, **copy, keyring_folder, log);
  if (whole) {
    restore(drop_folder, record, names, record.vault_name + " does not hold it", log);
  } else if (!*copy) {
    keep_as_damaged(drop_folder, record, names, log);
  } else if (is_partly_zeroed(names.plaintext, **copy)) {
    // What the interrupted overwrite left; the vault file holds the content.
    secure_delete_file(names.plaintext);
    remove_erasure_record(drop_folder, names);
  } else {
    restore(drop_folder, record, names, "it changed since it was sealed as " + record.vault_name,
            log);
  }
  return true;
}

// The erasure whose plaintext still has its name: a crash came between the record and the
// move aside. Erased from its vault file when that holds it, never sealed twice.
bool finish_named(const fs::path& root, const ErasureRecord& record, const ErasureNames& names,
                  const fs::path& keyring_folder, const Log& log) {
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
  if (!*copy || hash_of(named, record.size) != (*copy)->plaintext.sha256_hex) {
    // Not sealed, or changed since: the scan seals it as any other file.
    remove_erasure_record(drop_folder, names);
    return true;
  }
  if (auto moved = move_plaintext_aside(drop_folder, record.original, names); !moved) {
    log("failed to erase " + record.original + " after sealing it as " + record.vault_name + ": " +
        moved.error());
    return false;
  }
  return finish_hidden(root, record, names, keyring_folder, log);
}

}  // namespace

std::string erasure_record_text(const ErasureRecord& record) {
  std::string text;
  for (const std::string& field : {std::string(kRecordVersion), record.original, record.vault_name,
                                   std::to_string(record.size), record.sha256_hex}) {
    text += field;
    text += '\0';
  }
  return text;
}

Result<ErasureRecord, std::string> parse_erasure_record(std::string_view text) {
  const std::vector<std::string_view> fields = core::split(text, '\0');
  const bool first_version = fields.size() == 5 && fields[0] == kFirstRecordVersion;
  const bool hashed = fields.size() == 6 && fields[0] == kRecordVersion &&
                      fields[4].size() == kSha256HexDigits && is_lowercase_hex(fields[4]);
  const auto size = first_version || hashed ? parse_size(fields[3]) : std::nullopt;
  const bool valid = size && is_dropped_name(fields[1]) && validate_vault_file_name(fields[2]) &&
                     fields.back().empty();
  if (!valid) return unexpected(std::string("invalid erasure record"));
  return ErasureRecord{std::string(fields[1]), std::string(fields[2]), *size,
                       hashed ? std::string(fields[4]) : std::string()};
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
  // The hidden name is fresh (write_erasure_record found it free), so nothing is replaced.
  if (::rename((drop_folder / original).c_str(), names.plaintext.c_str()) != 0) {
    return unexpected(core::os_error_text(errno));
  }
  return sync_folder_checked(drop_folder);
}

void remove_erasure_record(const fs::path& drop_folder, const ErasureNames& names) {
  ::unlink(names.record.c_str());
  sync_folder(drop_folder);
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

bool is_erasure_record(std::string_view entry) {
  return !record_id(entry).empty();
}

bool finish_interrupted_erasure(const fs::path& root, std::string_view entry,
                                const fs::path& keyring_folder, const Log& log) {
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
  if (!hidden) return finish_named(root, *record, names, keyring_folder, log);
  return finish_hidden(root, *record, names, keyring_folder, log);
}

}  // namespace lumra::services
