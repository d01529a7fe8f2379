#pragma once

#include <string>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::commands {

// lumra_fetch_bootstrap (spawned): the verified configuration, live or from the cache.
[[nodiscard]] Result<shell::Json, std::string> fetch_bootstrap_command(const shell::Invocation& invocation);

// lumra_verify_bootstrap (inline): verifies a page-supplied envelope; touches no state.
[[nodiscard]] Result<shell::Json, std::string> verify_bootstrap_command(const shell::Invocation& invocation);

// lumra_open_verified_chat (inline): sends the main window to the verified chat origin.
[[nodiscard]] Result<shell::Json, std::string> open_verified_chat_command(const shell::Invocation& invocation);

}  // namespace lumra::commands
