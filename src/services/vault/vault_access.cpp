#include "services/vault/vault_access.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/engine/open_file.h"
#include "lumra/core/engine/open_paths.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/utf8.h"
#include "services/fs/regular_file.h"
#include "services/keystore/keystore.h"
#include "services/vault/files.h"
#include "services/vault/layout.h"
#include "services/vault/legacy_key.h"
#include "services/vault/names.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVaultExtension = ".lumra";

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entry's size when it is, or leads to, a regular file with a listable name.
std::optional<std::uint64_t> listed_size(const fs::path& folder, std::string_view name) {
  if (!name.ends_with(kVaultExtension) || !core::is_valid_utf8(name)) return std::nullopt;
  struct stat status {};
  if (::stat((folder / name).c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// The vault file opened once, as the entry itself: a symbolic link in its place is
// refused, never followed, and its type and size come from the descriptor.
Result<RegularFile, std::string> open_vault_file(const fs::path& path) {
  auto opened = open_regular_file(path, SymlinkPolicy::Refuse);
  if (opened) return opened;
  // Only the words of the refusal depend on what stands at the name; nothing is read
  // through it.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return unexpected("vault file not found: " + core::os_error_text(errno));
  }
  if (!S_ISREG(status.st_mode))
    return unexpected(std::string("vault target is not a regular file"));
  return unexpected("failed to read vault file: " + opened.error());
}

// The file key stored in the keyring for the vault file.
// The keyring's key of the vault file; a file sealed before keys moved to the keyring
// has its key moved there first, from the key file beside it.
Result<core::SecretBytes, std::string> vault_file_key(const fs::path& vault_folder,
                                                      std::string_view filename) {
  auto entry = keystore_get(vault_key_account(filename));
  if (!entry) return unexpected(entry.error().message());
  if (*entry) return parse_vault_key(core::text_of((*entry)->span()));
  struct stat key_file {};
  const fs::path key_path = vault_folder / (std::string(filename) + std::string(kLegacyKeySuffix));
  if (::stat(key_path.c_str(), &key_file) != 0) {
    return unexpected("missing encryption key in OS keyring for " + std::string(filename));
  }
  return migrate_legacy_key(vault_folder, filename);
}

std::string open_failure_text(const core::EngineError& error) {
  switch (error.side) {
    case core::EngineError::Side::Content:
      return "decrypt failed: " + error.message();
    case core::EngineError::Side::Input:
      return "failed to read vault file: " + io_error_text(error.error);
    case core::EngineError::Side::Output:
      return "failed to write decrypted file: " + io_error_text(error.error);
  }
  return error.message();
}

// ".." becomes "_", scanning from the left without overlap.
std::string without_parent_steps(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i, 2) == "..") {
      out += '_';
      i += 2;
    } else {
      out += name[i++];
    }
  }
  return out;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.starts_with('.') ||
      name.find_first_of("/\\") != std::string_view::npos) {
    return false;
  }
  const fs::path path(name);
  return std::distance(path.begin(), path.end()) == 1 && path.filename() == name;
}

}  // namespace

Result<std::vector<VaultEntry>, std::string> list_vault(const fs::path& root) {
  if (auto laid_out = ensure_vault_layout(root); !laid_out) return unexpected(laid_out.error());
  const fs::path folder = root / kVaultFolder;
  std::vector<VaultEntry> entries;
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return entries;
  // A failed read ends the listing with what was gathered so far.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto size = listed_size(folder, name)) entries.push_back({std::string(name), *size});
  }
  // std::string compares its bytes as unsigned char: byte order, not natural order.
  std::ranges::sort(entries, {}, &VaultEntry::name);
  return entries;
}

Result<DecryptedFile, std::string> decrypt_vault_file(const fs::path& root,
                                                      std::string_view filename) {
  if (auto valid = validate_vault_file_name(filename); !valid) return unexpected(valid.error());
  if (auto laid_out = ensure_vault_layout(root); !laid_out) return unexpected(laid_out.error());

  auto source = open_vault_file(root / kVaultFolder / filename);
  if (!source) return unexpected(std::move(source.error()));
  if (source->size > kMaxVaultDecryptBytes) {
    return unexpected(std::string("vault file exceeds 512 MiB in-memory decrypt limit"));
  }
  auto key = vault_file_key(root / kVaultFolder, filename);
  if (!key) return unexpected(std::move(key.error()));

  const fs::path inbox = root / kInboxFolder;
  auto inbox_dir = core::open_folder(inbox);
  if (!inbox_dir)
    return unexpected("failed to create inbox file: " + io_error_text(inbox_dir.error()));
  // The plaintext is staged unnamed in Inbox, so it is never seen half-written there.
  auto opened = core::open_file(source->fd.get(), *core::as_aes_key(key->span()), inbox_dir->get());
  key->wipe();
  if (!opened) return unexpected(open_failure_text(opened.error()));

  auto written = commit_inbox_file(opened->file, inbox, inbox_output_name(opened->safeName));
  if (!written) return unexpected(std::move(written.error()));
  return DecryptedFile{std::move(written->name), std::move(written->path),
                       opened->header.originalSize};
}

std::string inbox_output_name(std::string_view safe_name) {
  std::string name = without_parent_steps(core::sanitize_filename(safe_name));
  return is_plain_file_name(name) ? name : std::string("decrypted_file");
}

}  // namespace lumra::services
