#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lumra/core/result.h"

namespace lumra::services {

inline constexpr std::string_view kInboxFolder = "Inbox";
inline constexpr std::string_view kVaultFolder = "Vault";
inline constexpr std::string_view kDropFolder = "DropToEncrypt";
inline constexpr std::string_view kReadmeName = "README-LUMRA.txt";

// HOME joined with "Lumra"; "./Lumra" when HOME is unset or not UTF-8. Neither made
// absolute nor resolved, and nothing on disk is touched.
[[nodiscard]] std::filesystem::path vault_root_dir();

// Creates Inbox, Vault and DropToEncrypt under `root` (with every missing parent), then
// the README when nothing stands at its name. The error is the OS error text of the
// first folder that could not be made; a README that cannot be written is no error.
[[nodiscard]] Result<void, std::string> ensure_vault_layout(const std::filesystem::path& root);

// Lays the vault out and opens its root in the desktop's file manager ("xdg-open" from
// the search path). The opener is not waited for. The error is the layout's or the OS
// error text of starting the opener.
[[nodiscard]] Result<void, std::string> open_vault_folder();

}  // namespace lumra::services
