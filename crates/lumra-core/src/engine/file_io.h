#pragma once

// Whole reads and writes at offsets, for the engine's threads; private to src/engine.
// Each answers the OS error number of a failure.

#include <cstddef>
#include <cstdint>
#include <span>

#include "lumra/core/container/error.h"
#include "lumra/core/result.h"

namespace lumra::core {

// Reads until `out` is full or the file ends; answers the bytes read.
[[nodiscard]] Result<std::size_t, int> read_at(int fd, std::span<std::uint8_t> out,
                                               std::uint64_t offset);

// Writes all of `bytes`; a write that makes no progress counts as a full disk.
[[nodiscard]] Result<void, int> write_at(int fd, std::span<const std::uint8_t> bytes,
                                         std::uint64_t offset);

// Moves `length` bytes of a file from `from_offset` up to `to_offset`, above it; the two
// ranges may overlap. The file grows only to the end of the moved bytes.
[[nodiscard]] Result<void, int> move_up(int fd, std::uint64_t from_offset, std::uint64_t to_offset,
                                        std::uint64_t length);

// The size of the regular file open at `fd`; anything else is refused.
[[nodiscard]] Result<std::uint64_t, ContainerError> regular_file_size(int fd);

}  // namespace lumra::core
