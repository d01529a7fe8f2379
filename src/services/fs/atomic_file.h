#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lumra/core/result.h"

namespace lumra::services {

// Replaces `path` with `content` so that a reader sees either the old file or the whole
// new one, never a part, and so that the new one survives a power cut once this returns: a
// temporary file beside it is written, synced and renamed over it, then the folder is
// synced. A folder that cannot be synced is an error although the new file is in place.
// The error is the OS error text; on failure no temporary file is left behind. The
// temporary is locked and entered as a live temporary for its life, so quitting removes
// it and the start-up sweep of another instance passes it by.
[[nodiscard]] Result<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                              std::string_view content);

// Whether `name` is one write_file_atomically gives the temporaries of the file named
// `file_name`.
[[nodiscard]] bool is_temporary_name_of(std::string_view name, std::string_view file_name);

// Start-up: removes the temporaries of `path` that writes of runs which ended without
// cleaning up (a crash, a power cut) left beside it, with the checks of
// core::remove_leftovers.
void remove_stale_temporaries(const std::filesystem::path& path);

// The whole file, or the OS error text.
[[nodiscard]] Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// At most the first `max_bytes` of the regular file at `path`, or the OS error text. A
// symbolic link there is not followed, and anything but a regular file (a FIFO, a device,
// a folder) is refused unread, so a file planted at a known path can neither stall the
// reader nor make it read without end.
[[nodiscard]] Result<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                                 std::size_t max_bytes);

}  // namespace lumra::services
