/*
 * Compares byte spans or strings with CRYPTO_memcmp, whose time depends on the length and not on
 * the content; spans of different lengths return false at once.
 */
#include "lumra/core/crypto/constant_time.h"

#include <openssl/crypto.h>

namespace lumra::core {

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumra::core
