#include "services/vault/legacy_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "lumra/core/container/decoder.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/utf8.h"
#include "services/fs/regular_file.h"
#include "services/keystore/keystore.h"
#include "services/vault/names.h"

namespace lumra::services {
namespace {

// A key file holds 43 characters and some white space; anything this long is no key.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

constexpr std::string_view kTooLargeToVerify =
    "vault file exceeds 512 MiB migration verify limit (keeping .key.txt)";

using Previous = std::optional<core::SecretBytes>;

// The key file's text, held in a buffer that is wiped when it goes.
using KeyText = core::SecretBytes;

// The entry's own status, a symbolic link not followed, or the OS error text.
Result<struct stat, std::string> own_status(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return unexpected(core::os_error_text(errno));
  return status;
}

Result<void, std::string> check_key_file(const std::filesystem::path& key_path,
                                         std::string_view name) {
  auto status = own_status(key_path);
  if (!status) {
    return unexpected("legacy key file not found (" + std::string(name) +
                      ".key.txt): " + status.error());
  }
  if (!S_ISREG(status->st_mode))
    return unexpected(std::string("legacy key target is not a regular file"));
  return {};
}

Result<void, std::string> check_vault_file(const std::filesystem::path& vault_path) {
  auto status = own_status(vault_path);
  if (!status) return unexpected("vault file not found for migration: " + status.error());
  if (!S_ISREG(status->st_mode))
    return unexpected(std::string("vault target is not a regular file"));
  if (static_cast<std::uint64_t>(status->st_size) > kMigrationVerifyLimit) {
    return unexpected(std::string(kTooLargeToVerify));
  }
  return {};
}

// The regular file at `path`, opened without following a link, with its size from the
// descriptor: the OS error text, or no file when it is larger than `limit`.
Result<std::optional<RegularFile>, std::string> open_capped(const std::filesystem::path& path,
                                                            std::uint64_t limit) {
  auto file = open_regular_file(path, SymlinkPolicy::Refuse);
  if (!file) return unexpected(std::move(file.error()));
  if (file->size > limit) return std::optional<RegularFile>();
  return std::optional<RegularFile>(std::move(*file));
}

Result<KeyText, std::string> read_key_text(const std::filesystem::path& key_path) {
  const std::string prefix = "failed to read legacy key file: ";
  auto file = open_capped(key_path, kKeyFileLimit);
  if (!file) return unexpected(prefix + file.error());
  if (!file->has_value()) return unexpected(prefix + "file too large");
  KeyText text(static_cast<std::size_t>((*file)->size));
  // A file that shrank meanwhile is read as far as it goes.
  auto read = read_at((*file)->fd.get(), text.span(), 0);
  if (!read) return unexpected(prefix + read.error());
  if (*read != text.size()) text = KeyText(text.span().first(*read));
  if (!core::is_valid_utf8(core::text_of(text.span()))) {
    return unexpected(prefix + "stream did not contain valid UTF-8");
  }
  return text;
}

Result<core::Bytes, std::string> read_vault_bytes(const std::filesystem::path& vault_path) {
  const std::string prefix = "failed to read .lumra for migration verify (keeping .key.txt): ";
  auto file = open_capped(vault_path, kMigrationVerifyLimit);
  if (!file) return unexpected(prefix + file.error());
  // It grew since it was looked at.
  if (!file->has_value()) return unexpected(std::string(kTooLargeToVerify));
  core::Bytes bytes(static_cast<std::size_t>((*file)->size));
  auto read = read_at((*file)->fd.get(), bytes, 0);
  if (!read) return unexpected(prefix + read.error());
  bytes.resize(*read);
  return bytes;
}

// Whether `key` opens the whole container, every frame and the whole-file digest.
Result<void, core::ContainerError> opens(const core::Bytes& vault_bytes,
                                         const core::SecretBytes& key) {
  auto decoded =
      core::decode_container(vault_bytes, core::AesKey(key.span().data(), core::kAesKeyBytes));
  if (!decoded) return unexpected(std::move(decoded.error()));
  return {};
}

// Puts the account back as it was before the migration wrote it. Failures are passed
// over: the key file stays, so nothing is lost.
void rollback_keyring_entry(const Previous& previous, const std::string& account) {
  if (previous) {
    (void)keystore_set(account, core::text_of(previous->span()));
  } else {
    (void)keystore_delete(account);
  }
}

std::string keyring_error(const KeyringError& error) {
  return "OS keyring unavailable during migration (keeping .key.txt): " + error.message();
}

Result<void, std::string> remove_key_file(const std::filesystem::path& key_path,
                                          std::string_view prefix) {
  if (::unlink(key_path.c_str()) != 0)
    return unexpected(std::string(prefix) + core::os_error_text(errno));
  return {};
}

// The key the keyring gives back after the write, once it opens the vault file.
Result<core::SecretBytes, std::string> read_back(const std::string& account,
                                                 const core::Bytes& vault_bytes) {
  auto stored = keystore_get(account);
  if (!stored)
    return unexpected("OS keyring readback failed (keeping .key.txt): " + stored.error().message());
  if (!stored->has_value()) {
    return unexpected(
        std::string("OS keyring returned empty entry after write (keeping .key.txt)"));
  }
  auto key = parse_vault_key(core::text_of((*stored)->span()));
  if (!key) return unexpected("OS keyring readback key invalid (keeping .key.txt): " + key.error());
  if (auto opened = opens(vault_bytes, *key); !opened) {
    return unexpected(
        "decrypt verification via keyring failed during migration (keeping .key.txt): " +
        opened.error().message());
  }
  return std::move(*key);
}

}  // namespace

Result<core::SecretBytes, std::string> migrate_legacy_key(const std::filesystem::path& vault_folder,
                                                          std::string_view name) {
  const std::filesystem::path vault_path = vault_folder / name;
  const std::filesystem::path key_path =
      vault_folder / (std::string(name) + std::string(kLegacyKeySuffix));
  if (auto checked = check_key_file(key_path, name); !checked)
    return unexpected(std::move(checked.error()));
  if (auto checked = check_vault_file(vault_path); !checked)
    return unexpected(std::move(checked.error()));

  auto key_text = read_key_text(key_path);
  if (!key_text) return unexpected(std::move(key_text.error()));
  const std::string_view trimmed = core::trim_white_space(core::text_of(key_text->span()));
  auto legacy_key = parse_vault_key(trimmed);
  if (!legacy_key) return unexpected(std::move(legacy_key.error()));

  auto vault_bytes = read_vault_bytes(vault_path);
  if (!vault_bytes) return unexpected(std::move(vault_bytes.error()));
  if (auto opened = opens(*vault_bytes, *legacy_key); !opened) {
    return unexpected("decrypt verification failed during migration (keeping .key.txt): " +
                      opened.error().message());
  }

  const std::string account = vault_key_account(name);
  auto previous = keystore_get(account);
  if (!previous) return unexpected(keyring_error(previous.error()));
  if (previous->has_value()) {
    auto kept = parse_vault_key(core::text_of((*previous)->span()));
    if (kept && opens(*vault_bytes, *kept)) {
      if (auto removed = remove_key_file(
              key_path, "key already valid in keyring, but failed to delete legacy .key.txt: ");
          !removed) {
        return unexpected(std::move(removed.error()));
      }
      return std::move(*kept);
    }
  }

  // The text as the key file had it, not encoded again from the decoded bytes.
  if (auto stored = keystore_set(account, trimmed); !stored) {
    return unexpected(keyring_error(stored.error()));
  }
  auto migrated = read_back(account, *vault_bytes);
  if (!migrated) {
    rollback_keyring_entry(*previous, account);
    return unexpected(std::move(migrated.error()));
  }
  if (auto removed = remove_key_file(
          key_path, "key migrated to keyring, but failed to delete legacy .key.txt: ");
      !removed) {
    return unexpected(std::move(removed.error()));
  }
  return std::move(*migrated);
}

}  // namespace lumra::services
