#include "lumra/core/crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>

namespace lumra::core {
namespace {

// sodium_init is thread-safe and idempotent; a function-local static runs it once.
bool sodium_ready() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr Ed25519KeyBytes kNeutral = {1};
// p - 1, the y of the point of order 2, little-endian.
constexpr Ed25519KeyBytes kMinusOne = {0xEC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};

Ed25519KeyBytes y_of(std::span<const std::uint8_t, kEd25519KeyBytes> encoded) noexcept {
  Ed25519KeyBytes y{};
  std::copy(encoded.begin(), encoded.end(), y.begin());
  y[31] &= 0x7F;
  return y;
}

// y < p = 2^255 - 19, compared from the most significant byte down.
bool y_is_canonical(const Ed25519KeyBytes& y) noexcept {
  return std::lexicographical_compare(y.rbegin(), y.rend(), kMinusOne.rbegin(), kMinusOne.rend()) ||
         y == kMinusOne;
}

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t, kEd25519KeyBytes> encoded) noexcept {
  if (!sodium_ready()) return false;
  const Ed25519KeyBytes y = y_of(encoded);
  if (!y_is_canonical(y)) return false;
  // x = 0 exactly when y = 1 or y = p - 1, and RFC 8032 refuses a sign bit on it.
  const bool x_sign = (encoded[31] & 0x80) != 0;
  if (x_sign && (y == kNeutral || y == kMinusOne)) return false;
  // libsodium has no bare decoding call, and crypto_core_ed25519_is_valid_point also
  // refuses points outside the prime-order subgroup. Adding the neutral point decodes the
  // operand and checks that it lies on the curve, and nothing more.
  Ed25519KeyBytes sum{};
  return crypto_core_ed25519_add(sum.data(), encoded.data(), kNeutral.data()) == 0;
}

bool has_small_order(std::span<const std::uint8_t, kEd25519KeyBytes> point) noexcept {
  if (!sodium_ready()) return false;
  Ed25519KeyBytes multiple{};
  std::copy(point.begin(), point.end(), multiple.begin());
  for (int doubling = 0; doubling < 3; ++doubling) {
    if (crypto_core_ed25519_add(multiple.data(), multiple.data(), multiple.data()) != 0) return false;
  }
  return multiple == kNeutral;
}

// libsodium's verification is the strict one: it refuses S >= L, small-order R and keys,
// and non-canonical keys, and compares the encoding of [S]B - [k]A with R.
bool verify_ed25519_strict(std::span<const std::uint8_t, kEd25519KeyBytes> public_key,
                           std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, kEd25519SignatureBytes> signature) noexcept {
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace lumra::core
