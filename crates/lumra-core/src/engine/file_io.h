#pragma once

// Whole reads and writes at offsets, for the engine's threads; private to src/engine.
// Each answers the OS error number of a failure.

#include <cstddef>
#include <cstdint>
#include <span>

#include "lumra/core/container/error.h"
#include "lumra/core/engine/engine_options.h"
#include "lumra/core/result.h"

namespace lumra::core {

// Reads until `out` is full or the file ends; answers the bytes read.
[[nodiscard]] Result<std::size_t, int> read_at(int fd, std::span<std::uint8_t> out,
                                               std::uint64_t offset);

// How much one write call hands the kernel when the options leave it to the engine. A
// chunk is written in pieces of this size: on virtual machines a 1 MiB write was measured
// to cost the kernel several times what four of 256 KiB cost, which undid the engine's
// lead on disk for large files (scripts/bench container measures the sizes on disk).
inline constexpr std::size_t kDefaultWriteCallBytes = std::size_t{256} << 10;

[[nodiscard]] inline std::size_t write_call_bytes(const EngineOptions& options) noexcept {
  return options.write_bytes != 0 ? options.write_bytes : kDefaultWriteCallBytes;
}

// Writes all of `bytes`, at most `call_bytes` a call; a write that makes no progress
// counts as a full disk.
[[nodiscard]] Result<void, int> write_at(int fd, std::span<const std::uint8_t> bytes,
                                         std::uint64_t offset, std::size_t call_bytes);

// Moves `length` bytes of a file from `from_offset` up to `to_offset`, above it; the two
// ranges may overlap. The file grows only to the end of the moved bytes.
[[nodiscard]] Result<void, int> move_up(int fd, std::uint64_t from_offset, std::uint64_t to_offset,
                                        std::uint64_t length, std::size_t call_bytes);

// The size of the regular file open at `fd`; anything else is refused.
[[nodiscard]] Result<std::uint64_t, ContainerError> regular_file_size(int fd);

}  // namespace lumra::core
