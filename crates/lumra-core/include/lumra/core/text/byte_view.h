#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lumra::core {

// The same memory seen as bytes or as text, for the places where a text is hashed,
// signed or sealed and where decrypted bytes are read as text. Nothing is copied: the
// view lives no longer than what it views.
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[nodiscard]] inline std::string_view text_of(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace lumra::core
