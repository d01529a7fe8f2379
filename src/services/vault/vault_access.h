#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/result.h"

namespace lumra::services {

// The largest vault file that is opened. The container engine keeps only a few chunks in
// memory whatever the size; the bound stays as the limit users were promised.
inline constexpr std::uint64_t kMaxVaultDecryptBytes = 512ull * 1024 * 1024;

struct VaultEntry {
  std::string name;  // as stored, valid UTF-8
  std::uint64_t size = 0;
};

// The sealed files of the vault under `root`: every entry of its Vault folder that is
// (or leads to) a regular file and whose UTF-8 name ends in ".lumra", sorted by the bytes
// of the name. Lays the vault out first; its failure is the error. A Vault folder that
// cannot be read lists as empty.
[[nodiscard]] Result<std::vector<VaultEntry>, std::string> list_vault(
    const std::filesystem::path& root);

struct DecryptedFile {
  std::string name;  // as written into Inbox, after any " (n)" renaming
  std::filesystem::path path;
  std::uint64_t size = 0;  // plaintext bytes
};

// Opens the vault file `filename` of the vault under `root` with its key from the OS
// keyring and writes the plaintext into Inbox, under the name the container records (made
// safe) or the first free " (n)" form of it. The plaintext appears there only whole and
// synced, readable by the user alone; after any failure nothing of it is left. The error
// is the text users see.
[[nodiscard]] Result<DecryptedFile, std::string> decrypt_vault_file(
    const std::filesystem::path& root, std::string_view filename);

// The name a decrypted file is written under: `safe_name` sanitised again, each ".."
// made "_", and "decrypted_file" in place of anything that is still no plain file name.
[[nodiscard]] std::string inbox_output_name(std::string_view safe_name);

}  // namespace lumra::services
