#pragma once

// Big-endian integers of the container layout; private to src/container.

#include <cstddef>
#include <cstdint>

namespace lumra::core {

template <std::size_t Width, class Int>
void store_big_endian(Int value, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < Width; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (Width - 1 - i)));
  }
}

template <std::size_t Width>
std::uint64_t load_big_endian(const std::uint8_t* in) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < Width; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace lumra::core
