#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lumra/core/result.h"

namespace lumra::services {

// Replaces `path` with `content` so that a reader sees either the old file or the whole
// new one, never a part: a temporary file beside it is written, synced and renamed over
// it. The error is the OS error text; on failure no temporary file is left behind.
[[nodiscard]] Result<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                              std::string_view content);

// The whole file, or the OS error text.
[[nodiscard]] Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// At most the first `max_bytes` of the regular file at `path`, or the OS error text. A
// symbolic link there is not followed, and anything but a regular file (a FIFO, a device,
// a folder) is refused unread, so a file planted at a known path can neither stall the
// reader nor make it read without end.
[[nodiscard]] Result<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                                 std::size_t max_bytes);

}  // namespace lumra::services
