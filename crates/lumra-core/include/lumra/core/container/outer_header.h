#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/error.h"
#include "lumra/core/result.h"

namespace lumra::core {

using OuterHeaderBytes = std::array<std::uint8_t, kOuterHeaderBytes>;

struct OuterHeader {
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::uint32_t innerHeaderLength = 0;
  std::uint64_t totalEncryptedSize = 0;
  bool gzip = false;
  // Exactly as read: the associated data of the sealed inner header.
  OuterHeaderBytes bytes{};

  bool operator==(const OuterHeader&) const = default;
};

// The flags byte is derived from `gzip`, so no reserved bit can ever be written.
// Refuses an innerHeaderLength outside 30 to 1,048,576, then a totalEncryptedSize below 32.
[[nodiscard]] Result<OuterHeaderBytes, ContainerError> build_outer_header(
    bool gzip, std::uint64_t innerHeaderLength, std::uint64_t totalEncryptedSize);

// Reads the first 19 bytes; anything after them is not looked at.
[[nodiscard]] Result<OuterHeader, ContainerError> parse_outer_header(
    std::span<const std::uint8_t> bytes);

}  // namespace lumra::core
