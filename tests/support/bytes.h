/*
 * Hex helpers turn printed test vectors into byte vectors and back, and `bytes_of` and `text_of`
 * reinterpret text as bytes and bytes as text without changing them.
 */
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::testing_support {

using ByteVector = std::vector<std::uint8_t>;

// Test vectors as they are printed: hexadecimal, white space ignored.
inline ByteVector from_hex(std::string_view hex) {
  const auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  ByteVector out;
  // Holds the first digit of the current pair, or -1 when no digit is pending; "a1" gives (10 <<
  // 4) | 1 = 0xa1.
  int high = -1;
  for (const char c : hex) {
    // Only spaces and newlines are skipped; a tab or carriage return reaches nibble and throws.
    if (c == ' ' || c == '\n') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | nibble(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Always lowercase and two digits per byte, so from_hex reads the result back unchanged.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// The span points into the caller's characters and is valid only while they live.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace lumra::testing_support
