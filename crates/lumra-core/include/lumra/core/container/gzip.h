#pragma once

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

}  // namespace lumra::core
