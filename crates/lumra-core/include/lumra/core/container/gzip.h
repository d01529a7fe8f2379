#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lumra/core/container/error.h"
#include "lumra/core/result.h"
#include "lumra/core/text/base64.h"

namespace lumra::core {

// One gzip member at level 6 with the fixed header 1F 8B 08 00 00000000 00 FF (no name,
// no time). The same input always gives the same bytes: an upload compresses each chunk
// twice and the second frame must match the digest sent with the first.
[[nodiscard]] Result<Bytes, ContainerError> gzip_compress(std::span<const std::uint8_t> bytes);

// The longest member gzip_compress can make of `size` bytes.
[[nodiscard]] std::size_t gzip_member_bound(std::size_t size);

// The same member written into `member`, which must hold gzip_member_bound bytes; answers
// its length.
[[nodiscard]] Result<std::size_t, ContainerError> gzip_compress_into(
    std::span<const std::uint8_t> bytes, std::span<std::uint8_t> member);

}  // namespace lumra::core
