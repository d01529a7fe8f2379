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
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/split.h"
#include "lumra/core/text/utf8.h"
#include "services/fs/atomic_file.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"
#include "services/keystore/keystore.h"
#include "services/vault/files.h"
#include "services/vault/layout.h"
#include "services/vault/names.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordVersion = "lumra-erase 1";
constexpr std::string_view kRecordSuffix = ".record";
constexpr std::size_t kIdDigits = 16;
// Two names of at most 255 bytes and a number.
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

// Whether the vault file of `record` stands, whole as its outer header tells, and opens to
// its inner header with the key the keyring holds for it, sealed from a file of the
// record's size. The error is the keyring's, which could not be asked.
Result<bool, std::string> holds_sealed_copy(const fs::path& vault_folder,
                                            const ErasureRecord& record) {
  auto stored = keystore_get(vault_key_account(record.vault_name));
  if (!stored) return unexpected(stored.error().message());
  if (!stored->has_value()) return false;
  auto key = parse_vault_key(core::text_of((*stored)->span()));
  if (!key) return false;
  auto file = open_regular_file(vault_folder / record.vault_name, SymlinkPolicy::Refuse);
  if (!file) return false;
  auto header =
      core::open_file_header(file->fd.get(), core::AesKey(key->span().data(), core::kAesKeyBytes));
  return header && header->originalSize == record.size;
}

void finish_erasure(const fs::path& drop_folder, const ErasureNames& names) {
  secure_delete_file(names.plaintext);
  remove_erasure_record(drop_folder, names);
}

void restore(const fs::path& drop_folder, const ErasureRecord& record, const ErasureNames& names,
             const std::function<void(std::string_view)>& log) {
  const std::string hidden = names.plaintext.filename().string();
  auto given = give_name_back(drop_folder, record.original, names);
  if (!given) {
    log("failed to give " + record.original + " its name back (kept as " + hidden +
        "): " + given.error());
    return;
  }
  log("erasing " + record.original + " was interrupted and " + record.vault_name +
      " does not hold it; restored in DropToEncrypt as " + *given);
}

}  // namespace

std::string erasure_record_text(const ErasureRecord& record) {
  std::string text;
  for (const std::string& field : {std::string(kRecordVersion), record.original, record.vault_name,
                                   std::to_string(record.size)}) {
    text += field;
    text += '\0';
  }
  return text;
}

Result<ErasureRecord, std::string> parse_erasure_record(std::string_view text) {
  const std::vector<std::string_view> fields = core::split(text, '\0');
  const auto size = fields.size() == 5 ? parse_size(fields[3]) : std::nullopt;
  const bool valid = size && fields[0] == kRecordVersion && is_dropped_name(fields[1]) &&
                     validate_vault_file_name(fields[2]) && fields[4].empty();
  if (!valid) return unexpected(std::string("invalid erasure record"));
  return ErasureRecord{std::string(fields[1]), std::string(fields[2]), *size};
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
                                const std::function<void(std::string_view)>& log) {
  const fs::path drop_folder = root / kDropFolder;
  const ErasureNames names = names_of(drop_folder, record_id(entry));
  if (!is_own_record(names.record)) return true;
  struct stat plaintext {};
  if (::lstat(names.plaintext.c_str(), &plaintext) != 0) {
    // Erased before the crash, or never moved aside: the record alone is left.
    if (errno == ENOENT) remove_erasure_record(drop_folder, names);
    return true;
  }
  const std::string unreadable = "unreadable erasure record " + std::string(entry) + ": ";
  auto text = read_regular_file(names.record, kRecordLimit);
  if (!text) {
    log(unreadable + text.error() + "; left in place");
    return true;
  }
  auto record = parse_erasure_record(*text);
  if (!record) {
    log(unreadable + record.error() + "; left in place");
    return true;
  }
  auto sealed = holds_sealed_copy(root / kVaultFolder, *record);
  if (!sealed) {
    log("OS keyring unavailable; " + record->original + " stays hidden as " +
        names.plaintext.filename().string() + " until " + record->vault_name +
        " can be checked: " + sealed.error());
    return false;
  }
  // Overwriting keeps the size, so a plaintext of another size is not the one sealed.
  if (*sealed && S_ISREG(plaintext.st_mode) &&
      static_cast<std::uint64_t>(plaintext.st_size) == record->size) {
    finish_erasure(drop_folder, names);
  } else {
    restore(drop_folder, *record, names, log);
  }
  return true;
}

}  // namespace lumra::services
