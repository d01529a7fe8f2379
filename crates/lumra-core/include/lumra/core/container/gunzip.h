#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lumra/core/container/error.h"
#include "lumra/core/result.h"
#include "lumra/core/text/base64.h"

namespace lumra::core {

// Output is inflated this many bytes at a time, so it passes its limit by one step at most.
inline constexpr std::size_t kInflateStepBytes = 8192;

// The content of the first gzip member of `payload`; bytes after its trailer are ignored.
// Output that would pass `limit` bytes stops the work at once with "decompression
// exceeded safety limit (zip bomb?)"; exactly `limit` bytes pass. A damaged member fails
// with "decompression failed: {what}", the header and trailer checked as strictly as the
// DEFLATE data (reserved flags, header CRC, CRC-32, length).
[[nodiscard]] Result<Bytes, ContainerError> gunzip_bounded(std::span<const std::uint8_t> payload,
                                                           std::uint64_t limit);

// The same into a caller's buffer whose size is the limit; answers the length inflated.
// On failure the buffer holds some of the content or none of it.
[[nodiscard]] Result<std::size_t, ContainerError> gunzip_bounded_into(
    std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

}  // namespace lumra::core
