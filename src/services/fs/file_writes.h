#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "lumra/core/result.h"

namespace lumra::services {

// Writes all of `bytes` at the descriptor's position, retrying short and interrupted
// writes; the error is the OS error text of the first failed write.
[[nodiscard]] Result<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes);

// fsync, repeated while a signal interrupts it; the error is the OS error text.
[[nodiscard]] Result<void, std::string> sync_file(int fd);

// Makes a rename or a removal in `folder` durable. Best effort: a folder that cannot be
// opened or synced is passed over, since the change itself has already happened.
void sync_folder(const std::filesystem::path& folder);

// sync_folder for a caller that must know: the error is the OS error text.
[[nodiscard]] Result<void, std::string> sync_folder_checked(const std::filesystem::path& folder);

}  // namespace lumra::services
