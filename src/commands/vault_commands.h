#pragma once

#include <string>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::commands {

// lumra_list_vault (inline): [{name, sizeBytes}] of the sealed files in ~/Lumra/Vault.
[[nodiscard]] Result<shell::Json, std::string> list_vault_command(
    const shell::Invocation& invocation);

// lumra_decrypt_vault_file: opens Vault/`filename` with its keyring key into Inbox;
// answers {filename, savedPath, sizeBytes}. Spawned, since the keyring and a file of up
// to 512 MiB would otherwise hold every window up.
[[nodiscard]] Result<shell::Json, std::string> decrypt_vault_file_command(
    const shell::Invocation& invocation);

}  // namespace lumra::commands
