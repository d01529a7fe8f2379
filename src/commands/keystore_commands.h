#pragma once

#include <string>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::commands {

// lumra_keystore_get (inline): the secret stored for `account`, or null when none is.
[[nodiscard]] Result<shell::Json, std::string> keystore_get_command(
    const shell::Invocation& invocation);

// lumra_keystore_set (inline): stores `secret` for `account`, replacing what was there.
[[nodiscard]] Result<shell::Json, std::string> keystore_set_command(
    const shell::Invocation& invocation);

// lumra_keystore_delete (inline): removes the entry of `account`; none there is no error.
[[nodiscard]] Result<shell::Json, std::string> keystore_delete_command(
    const shell::Invocation& invocation);

}  // namespace lumra::commands
