#pragma once

#include <filesystem>
#include <string>

#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/result.h"

namespace lumra::services {

// The folder at `path`, opened and the user's alone: it and every missing folder above it
// are made with mode 0700 whatever the umask, as the XDG base folders and the keyring's
// folder are, and an existing one of the user's that others may enter is closed to them.
// A folder of another user is refused, since its owner decides what stands in it. The
// error names what is in the way, or is the OS error text.
[[nodiscard]] Result<core::UniqueFd, std::string> open_private_folder(
    const std::filesystem::path& path);

}  // namespace lumra::services
