#pragma once

#include <filesystem>

#include "lumra/core/container/error.h"
#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/result.h"

namespace lumra::core {

// The regular file at `path`, open for reading. A symbolic link as its last component is
// not followed, and anything but a regular file (a FIFO, a device, a folder) is refused
// without waiting on it or reading it.
[[nodiscard]] Result<UniqueFd, ContainerError> open_regular_file(const std::filesystem::path& path);

// The folder at `path`, for the engine to stage files in.
[[nodiscard]] Result<UniqueFd, ContainerError> open_folder(const std::filesystem::path& path);

}  // namespace lumra::core
