#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lumra/core/deployment.h"
#include "lumra/core/text/base64.h"

namespace lumra::testing_support {

// An Ed25519 key pair made from a fixed test seed, for signing bootstrap envelopes in
// tests. Different seed bytes give unrelated keys; none of them belongs to a deployment.
class TestSigner {
 public:
  explicit TestSigner(std::uint8_t seed_byte = 1) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
  }

  [[nodiscard]] const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  [[nodiscard]] std::string public_key_b64url() const { return core::base64url_encode(public_key_); }

  [[nodiscard]] std::array<std::uint8_t, 64> sign(std::string_view message) const {
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()),
                         message.size(), secret_key_.data());
    return signature;
  }
  [[nodiscard]] std::string sign_b64url(std::string_view message) const { return core::base64url_encode(sign(message)); }

 private:
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// The eight points of order dividing 8 on edwards25519, canonically encoded: the neutral
// point, the point of order 2, the two of order 4 and the four of order 8.
inline constexpr std::string_view kSmallOrderPointsHex[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

// The same signature with L, the order of the base point, added to S: equal modulo L,
// but no longer the canonical S a strict verifier wants.
inline std::array<std::uint8_t, 64> with_s_plus_group_order(std::array<std::uint8_t, 64> signature) {
  static constexpr std::array<std::uint8_t, 32> kGroupOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += static_cast<unsigned>(signature[32 + i]) + kGroupOrder[i];
    signature[32 + i] = static_cast<std::uint8_t>(carry & 0xFF);
    carry >>= 8;
  }
  // A canonical S is below L < 2^253, so S + L stays below 2^254 and never carries out.
  return signature;
}

// A client configuration that passes every rule, with the endpoints under the built-in
// root domain; tests change single values of it.
inline nlohmann::ordered_json valid_client_config() {
  const std::string root(core::kRootDomain);
  return {
      {"endpoints",
       {{"chatOrigin", "https://chat." + root},
        {"wsUrl", "wss://chat." + root + "/ws"},
        {"downloadOrigin", "https://dl." + root}}},
      {"limits", {{"maxLumraBytes", 1'073'741'824}, {"chunkBytes", 1'048'576}, {"boxTtlHours", 168}}},
      {"features", {{"calls", true}}},
      {"versions",
       {{"desktopLatest", "0.1.2"}, {"desktopMin", "0.1.0"}, {"androidLatest", "1.4.0"}, {"androidMin", "1.0.0"}}},
      {"securityFloor",
       {{"e2eeRequired", true}, {"lumraV1Required", true}, {"relayOnlyCalls", true}, {"allowIpEndpoints", false}}},
      {"issuedAt", 1'700'000'000},
  };
}

// The envelope of `config_json`, signed by `signer`, as an object tests may alter.
inline nlohmann::ordered_json signed_envelope(const TestSigner& signer, std::string_view config_json) {
  return {
      {"schemaVersion", 1},
      {"alg", "Ed25519"},
      {"publicKey", signer.public_key_b64url()},
      {"configJson", config_json},
      {"signature", signer.sign_b64url(config_json)},
  };
}

}  // namespace lumra::testing_support
