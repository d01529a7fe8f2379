#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "lumra/core/crypto/ed25519.h"
#include "support/bytes.h"
#include "support/signed_envelope.h"

namespace lumra::core {
namespace {

using testing_support::from_hex;
using testing_support::kSmallOrderPointsHex;

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Ed25519KeyBytes point(std::string_view hex) { return array_from_hex<32>(hex); }

struct Vector {
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// RFC 8032, section 7.1, Ed25519 tests 1 to 3.
constexpr Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsVerifyAndAlteredOnesDoNot) {
  for (const Vector& v : kRfc8032) {
    const auto key = point(v.public_key);
    const auto message = from_hex(v.message);
    const auto signature = array_from_hex<64>(v.signature);
    EXPECT_TRUE(verify_ed25519_strict(key, message, signature)) << v.public_key;

    auto altered_message = message;
    altered_message.push_back(0);
    EXPECT_FALSE(verify_ed25519_strict(key, altered_message, signature)) << v.public_key;
    auto altered_signature = signature;
    altered_signature[0] ^= 1;
    EXPECT_FALSE(verify_ed25519_strict(key, message, altered_signature)) << v.public_key;

    // S + L is the same scalar modulo L: lenient verifiers accept it, a strict one must not.
    EXPECT_FALSE(verify_ed25519_strict(key, message, testing_support::with_s_plus_group_order(signature)));
  }
}

TEST(Ed25519, SmallOrderRAndKeysNeverVerify) {
  // With A of small order and S = 0, R = -[k]A is itself of small order; a verifier that
  // skipped the small-order checks could accept such a forgery for some R.
  const std::array<std::uint8_t, 3> message = {1, 2, 3};
  for (const std::string_view small_hex : kSmallOrderPointsHex) {
    for (const std::string_view r_hex : kSmallOrderPointsHex) {
      std::array<std::uint8_t, 64> signature{};
      const auto r = point(r_hex);
      std::copy(r.begin(), r.end(), signature.begin());
      EXPECT_FALSE(verify_ed25519_strict(point(small_hex), message, signature)) << small_hex << " " << r_hex;
    }
  }
  const testing_support::TestSigner signer;
  auto signature = signer.sign("abc");
  const auto small_r = point(kSmallOrderPointsHex[4]);
  std::copy(small_r.begin(), small_r.end(), signature.begin());
  EXPECT_FALSE(verify_ed25519_strict(signer.public_key(), testing_support::bytes_of("abc"), signature));
}

TEST(Ed25519, PointDecodingAndSmallOrder) {
  struct Case {
    std::string_view hex;
    bool is_point;
    bool small_order;
  };
  const Case cases[] = {
      {kRfc8032[0].public_key, true, false},
      {kRfc8032[2].public_key, true, false},
      {"0200000000000000000000000000000000000000000000000000000000000000", false, false},  // y = 2: no x
      // y = p + 1, a second spelling of the neutral point, refused as non-canonical.
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      // y = 2^255 - 1, beyond every reduction.
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      // x = 0 with the sign bit set: the neutral point and the point of order 2.
      {"0100000000000000000000000000000000000000000000000000000000000080", false, false},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
  };
  for (const Case& c : cases) {
    const auto p = point(c.hex);
    EXPECT_EQ(is_ed25519_point(p), c.is_point) << c.hex;
    if (c.is_point) {
      EXPECT_EQ(has_small_order(p), c.small_order) << c.hex;
    }
  }
  for (const std::string_view hex : kSmallOrderPointsHex) {
    EXPECT_TRUE(is_ed25519_point(point(hex))) << hex;
    EXPECT_TRUE(has_small_order(point(hex))) << hex;
  }
}

TEST(Ed25519, MixedOrderKeyIsAPointOfMoreThanSmallOrder) {
  // A prime-order key plus a point of order 8 lies outside the prime-order subgroup, yet
  // is a valid point and not of small order.
  const testing_support::TestSigner signer;
  const auto torsion = point(kSmallOrderPointsHex[4]);
  Ed25519KeyBytes mixed{};
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), signer.public_key().data(), torsion.data()), 0);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);  // why libsodium's check is not used
  EXPECT_TRUE(is_ed25519_point(mixed));
  EXPECT_FALSE(has_small_order(mixed));
}

}  // namespace
}  // namespace lumra::core
