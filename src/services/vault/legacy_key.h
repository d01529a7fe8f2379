#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/result.h"

namespace lumra::services {

// What follows a vault file's name in the name of its legacy key file, beside it.
inline constexpr std::string_view kLegacyKeySuffix = ".key.txt";

// Vault files bigger than this are not verified in memory, so their legacy keys stay.
inline constexpr std::uint64_t kMigrationVerifyLimit = 512ull * 1024 * 1024;

// Moves the key of the legacy file "{name}.key.txt" in `vault_folder` into the keyring
// account of the vault file `name` (which validate_vault_file_name accepted). The key
// file goes only once the key that the keyring gives back has opened the vault file;
// a keyring entry that fails that check is put back as it was. Answers the key the
// keyring holds; on any failure the key file stays, and the text says why.
[[nodiscard]] Result<core::SecretBytes, std::string> migrate_legacy_key(
    const std::filesystem::path& vault_folder, std::string_view name);

}  // namespace lumra::services
