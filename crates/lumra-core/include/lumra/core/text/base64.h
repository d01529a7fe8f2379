#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/result.h"

namespace lumra::core {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with '=' padding.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padding required, no white space, no trailing bits.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);

struct Base64UrlError {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol };
  Kind kind;
  std::uint8_t symbol = 0;  // the offending byte, for the symbol kinds
  std::size_t position = 0;  // its offset, or the input length for InvalidLength

  [[nodiscard]] std::string message() const;
};

// Strict unpadded base64url: every byte must be in the alphabet ('=' included as an
// invalid symbol), a length of 1 modulo 4 is refused and the last symbol's unused bits
// must be zero, so that every accepted text has exactly one decoding.
[[nodiscard]] Result<Bytes, Base64UrlError> base64url_decode(std::string_view text);

}  // namespace lumra::core
