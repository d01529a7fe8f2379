/*
 * Checks the core crypto primitives against published known answers and against their own
 * contracts. It covers SHA-256 hashing, both one-shot and piece by piece, and HKDF-SHA256. It
 * covers AES-256-GCM sealing and opening, including tamper detection, length-checked key views,
 * constant-time comparison, the SecretBytes buffer's copy, move and wipe behaviour, and random
 * draws. The GCM tests share the kGcmVectors table, and the tamper test builds every altered input
 * from its last entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/crypto/hkdf.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/crypto/sha256.h"
#include "support/bytes.h"

namespace lumra::core {
namespace {

using testing_support::bytes_of;
using testing_support::ByteVector;
using testing_support::from_hex;
using testing_support::to_hex;

// FIPS 180-2 examples, plus the digest of no bytes.
TEST(Sha256, KnownDigestsOneShotAndPieceByPiece) {
  // Each pair is an input text and its expected lowercase hex digest; the first pair is the digest
  // of no bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // One object serves every case, so the test relies on finish leaving it ready for the next text;
  // leftover state would spoil the later digests.
  Sha256 hash;
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sha256_hex(text), expected) << text;
    // The string and byte-span overloads must give the same digest.
    EXPECT_EQ(sha256_hex(bytes_of(text)), expected) << text;
    // Uneven pieces, and the same object reused after finish.
    const auto bytes = bytes_of(text);
    // Seven-byte pieces: the 56-byte text gives eight full pieces and "abc" one piece of 3. The
    // empty text gives no update at all, so finish alone must yield the empty digest.
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
      // The min keeps the last subspan inside the buffer when fewer than 7 bytes remain.
      hash.update(bytes.subspan(at, std::min<std::size_t>(7, bytes.size() - at)));
    }
    EXPECT_EQ(hex_lower_32(hash.finish()), expected) << text;
  }
}

TEST(Sha256, HexIsLowercaseHighNibbleFirst) {
  Sha256Digest digest{};
  // Byte i is 8i + 7, so byte 0 is 0x07 and byte 31 is 255; every byte has distinct nibbles, so
  // printing "70" for the first byte would expose a swapped order.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(hex_lower_32(digest),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

// RFC 5869, appendix A: test case 1 (salt and info) and test case 3 (zero-length salt and info).
TEST(HkdfSha256, Rfc5869Vectors) {
  // 22 bytes of 0x0B as input key material, with 42 bytes of output, as in the RFC cases.
  const ByteVector ikm(22, 0x0B);
  ByteVector okm(42);
  hkdf_sha256(ikm, from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The output buffer is reused, so the second expectation also shows that every byte of it is
  // overwritten.
  hkdf_sha256(ikm, {}, {}, okm);
  EXPECT_EQ(to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// RFC 5869 allows an empty input key and a zero-length output. The expected output was
// computed from the RFC's extract and expand steps with Python's hmac module.
TEST(HkdfSha256, EmptyKeyAndEmptyOutputAreAllowed) {
  const std::uint8_t no_bytes[1] = {};
  // Two spellings of an empty key: a default span with no data pointer, and a zero-length span
  // over a real array. Both must give the same output.
  const std::span<const std::uint8_t> empty_keys[] = {{}, std::span(no_bytes, 0)};
  for (const auto key : empty_keys) {
    ByteVector okm(42);
    hkdf_sha256(key, {}, {}, okm);
    EXPECT_EQ(
        to_hex(okm),
        "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe181e59c2ec0fe6e7e7ac26")
        << (key.data() == nullptr ? "no data pointer" : "empty buffer");
  }

  // The 0xA5 sentinel sits outside a zero-length output span; HKDF must write nothing there.
  std::uint8_t untouched[1] = {0xA5};
  hkdf_sha256(ByteVector(22, 0x0B), {}, {}, std::span(untouched, 0));
  // Everything empty at once must also be accepted without touching memory.
  hkdf_sha256({}, {}, {}, std::span<std::uint8_t>{});
  EXPECT_EQ(untouched[0], 0xA5);
}

// Every field but name holds hex; ciphertext and tag are kept apart and joined when compared with
// the sealed output.
struct GcmVector {
  std::string name;
  std::string key, nonce, aad, plaintext, ciphertext, tag;
};

// AES-256 test cases 13 to 16 of McGrew and Viega, "The Galois/Counter Mode of Operation
// (GCM)", as submitted to NIST.
const GcmVector kGcmVectors[] = {
    {"case 13: empty", std::string(64, '0'), std::string(24, '0'), "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14: one zero block", std::string(64, '0'), std::string(24, '0'), "",
     std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15: four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16: partial block and associated data",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, KnownAnswersSealAndOpen) {
  for (const auto& v : kGcmVectors) {
    const ByteVector key = from_hex(v.key), nonce = from_hex(v.nonce), aad = from_hex(v.aad);
    const ByteVector plaintext = from_hex(v.plaintext);
    // Every vector key is 64 hex digits, 32 bytes, so the view is always present.
    const auto key_view = *as_aes_key(key);
    const GcmNonceView nonce_view(nonce.data(), kGcmNonceBytes);

    const auto sealed = aes_gcm_seal(key_view, nonce_view, aad, plaintext);
    ASSERT_TRUE(sealed) << v.name;
    // Sealed output is the ciphertext followed by the tag, so case 13 seals to the tag alone.
    EXPECT_EQ(to_hex(*sealed), v.ciphertext + v.tag) << v.name;

    const auto opened = aes_gcm_open(key_view, nonce_view, aad, *sealed);
    ASSERT_TRUE(opened) << v.name;
    EXPECT_EQ(*opened, plaintext) << v.name;
  }
}

TEST(AesGcm, AnyChangeFailsAuthenticationAndReleasesNothing) {
  // Case 16 has associated data and a partial block, so every input region can be altered.
  const auto& v = kGcmVectors[3];
  const ByteVector key = from_hex(v.key), nonce = from_hex(v.nonce), aad = from_hex(v.aad);
  const ByteVector sealed = from_hex(v.ciphertext + v.tag);
  // The vector is taken by value, so each case gets its own altered copy and the originals stay
  // intact.
  const auto flip = [](ByteVector bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  struct Tamper {
    std::string what;
    ByteVector key, nonce, aad, sealed;
  };
  // Each case flips one bit: the first ciphertext byte, the last tag byte, or the last byte of the
  // nonce or key.
  const Tamper cases[] = {
      {"ciphertext", key, nonce, aad, flip(sealed, 0)},
      {"tag", key, nonce, aad, flip(sealed, sealed.size() - 1)},
      {"associated data", key, nonce, flip(aad, 5), sealed},
      {"nonce", key, flip(nonce, 11), aad, sealed},
      {"key", flip(key, 31), nonce, aad, sealed},
      {"tag cut short", key, nonce, aad, ByteVector(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", key, nonce, aad, ByteVector(15, 0)},
  };
  for (const auto& c : cases) {
    const auto opened = aes_gcm_open(*as_aes_key(c.key),
                                     GcmNonceView(c.nonce.data(), kGcmNonceBytes), c.aad, c.sealed);
    // Every kind of change, including truncation, yields the same failure with no plaintext, so a
    // caller cannot tell which part was altered.
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().message(), "AES-GCM authentication failed") << c.what;
  }
}

TEST(AesGcm, SealIntoRefusesAMisSizedBuffer) {
  const ByteVector key(32, 1), plaintext(10, 2);
  const GcmNonce nonce{};
  // The buffer is one byte short of plaintext plus tag.
  ByteVector out(plaintext.size() + kGcmTagBytes - 1);
  const auto sealed = aes_gcm_seal_into(*as_aes_key(key), nonce, {}, plaintext, out);
  ASSERT_FALSE(sealed);
  // A mis-sized buffer is reported as an encryption failure, not an authentication one.
  EXPECT_EQ(sealed.error().message(), "crypto error: AES-GCM encrypt failed");
}

TEST(AesGcm, KeyViewNeedsExactly32Bytes) {
  EXPECT_FALSE(as_aes_key(ByteVector(31)));
  EXPECT_TRUE(as_aes_key(ByteVector(32)));
  EXPECT_FALSE(as_aes_key(ByteVector(33)));
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  // Covers equal texts, a last-byte and a first-byte difference, a prefix of different length, and
  // empty against non-empty.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"", "", true},        {"abc", "abc", true},   {"abc", "abd", false},
      {"abc", "xbc", false}, {"abc", "abcd", false}, {"", "a", false},
  };
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(constant_time_equal(a, b), equal) << a << " / " << b;
    EXPECT_EQ(constant_time_equal(bytes_of(a), bytes_of(b)), equal) << a << " / " << b;
  }
}

TEST(SecretBytes, MovesHandOverTheBufferAndWipeZeroes) {
  const ByteVector material = {1, 2, 3, 4};
  SecretBytes first(material);
  // copy() gives an independent buffer: the contents are equal but the data pointers differ.
  SecretBytes copy = first.copy();
  EXPECT_TRUE(std::ranges::equal(copy.span(), material));
  EXPECT_NE(copy.span().data(), first.span().data());

  SecretBytes second(std::move(first));
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(std::ranges::equal(second.span(), material));

  // A 2-byte buffer replaced by move assignment takes on the 4-byte material.
  SecretBytes third(2);
  third = std::move(second);
  EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::ranges::equal(third.span(), material));

  // wipe zeroes the contents but keeps the size.
  third.wipe();
  EXPECT_EQ(third.size(), material.size());
  EXPECT_TRUE(std::ranges::all_of(third.span(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Random, DrawsFreshBytesOfTheAskedLength) {
  const SecretBytes a = random_secret(32);
  const SecretBytes b = random_secret(32);
  ASSERT_EQ(a.size(), 32u);
  // Two 32-byte draws agreeing, or one draw being all zero, has a chance of 2^-256, so these
  // checks do not flake in practice.
  EXPECT_FALSE(std::ranges::equal(a.span(), b.span()));
  EXPECT_FALSE(std::ranges::all_of(a.span(), [](std::uint8_t x) { return x == 0; }));
  EXPECT_EQ(random_bytes(18).size(), 18u);
  EXPECT_TRUE(random_bytes(0).empty());
}

}  // namespace
}  // namespace lumra::core
