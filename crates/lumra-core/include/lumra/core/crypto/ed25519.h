#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumra::core {

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
using Ed25519KeyBytes = std::array<std::uint8_t, kEd25519KeyBytes>;
using Ed25519SignatureBytes = std::array<std::uint8_t, kEd25519SignatureBytes>;

// RFC 8032 point decoding: y below the field prime, an x that solves the curve equation,
// and no sign bit on x = 0. Points outside the prime-order subgroup are points too.
[[nodiscard]] bool is_ed25519_point(std::span<const std::uint8_t, kEd25519KeyBytes> encoded) noexcept;

// True when [8]P is the neutral point, for an encoding that is_ed25519_point accepts.
[[nodiscard]] bool has_small_order(std::span<const std::uint8_t, kEd25519KeyBytes> point) noexcept;

// Strict RFC 8032 Ed25519 (no context, no prehash): S below the group order, R and the
// key canonical and not of small order, and [S]B - [k]A encoding to R byte for byte,
// without the cofactor.
[[nodiscard]] bool verify_ed25519_strict(std::span<const std::uint8_t, kEd25519KeyBytes> public_key,
                                         std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t, kEd25519SignatureBytes> signature) noexcept;

}  // namespace lumra::core
