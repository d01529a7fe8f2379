/*
 * Tests the .lumra container building blocks: error texts, the outer header, the inner header's
 * JSON form and its sealing, the nonce derivation, chunk frames and gzip output. Each is tested
 * alone against fixed byte layouts or known values, using a fixed key from test_key_bytes. The
 * outer header bytes are the associated data that bind the sealed inner header, and each chunk
 * frame's index is bound the same way. Nonces are derived from the key and a label, with a chunk
 * index for chunk nonces, so sealing the same input twice gives the same bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/error.h"
#include "lumra/core/container/frame.h"
#include "lumra/core/container/gzip.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/container/nonce.h"
#include "lumra/core/container/outer_header.h"
#include "lumra/core/crypto/hkdf.h"
#include "support/bytes.h"
#include "support/inflate.h"

namespace lumra::core {
namespace {

using namespace std::string_literals;
using testing_support::bytes_of;
using testing_support::ByteVector;
using testing_support::gunzip;
using testing_support::text_of;
using testing_support::to_hex;
using Kind = ContainerError::Kind;

// A fixed 32-byte key, bytes 0..31, so the pinned nonce values below are reproducible.
ByteVector test_key_bytes() {
  ByteVector key(kAesKeyBytes);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Plain kinds have fixed texts, with_text adds a kind prefix, chunk puts the index in the text,
// and the largest value tested is 4294967295.
TEST(ContainerError, DisplayTexts) {
  const std::pair<ContainerError, std::string> cases[] = {
      {ContainerError::plain(Kind::KeyLength), "fileKey must be exactly 32 bytes"},
      {ContainerError::with_text(Kind::BadInput, "decoder already finished"),
       "bad input: decoder already finished"},
      {ContainerError::plain(Kind::Truncated), "truncated .lumra container"},
      {ContainerError::plain(Kind::TrailingBytes), "trailing bytes after last chunk"},
      {ContainerError::plain(Kind::BadMagic), "invalid .lumra magic"},
      {ContainerError::unsupported_version(255), "unsupported .lumra version: 255"},
      {ContainerError::plain(Kind::ReservedFlags), "reserved outer header flags must be zero"},
      {ContainerError::invalid_header(HeaderFault::FrameSizesSum),
       "invalid header: frame sizes do not sum to totalEncryptedSize"},
      {ContainerError::plain(Kind::ChunkCount), "chunk count out of range or inconsistent"},
      {ContainerError::plain(Kind::InnerHeaderAuth), "inner header authentication failed"},
      {ContainerError::chunk(Kind::FrameSize, 4294967295u), "chunk 4294967295 frame size invalid"},
      {ContainerError::chunk(Kind::IndexMismatch, 1), "chunk 1 index mismatch"},
      {ContainerError::chunk(Kind::NonceMismatch, 2), "chunk 2 nonce mismatch"},
      {ContainerError::chunk(Kind::HashMismatch, 3), "chunk 3 ciphertext hash mismatch"},
      {ContainerError::chunk(Kind::ChunkAuth, 4), "chunk 4 AES-GCM authentication failed"},
      {ContainerError::plain(Kind::DecompressionLimit),
       "decompression exceeded safety limit (zip bomb?)"},
      {ContainerError::with_text(Kind::DecompressionFailed, "invalid block type"),
       "decompression failed: invalid block type"},
      {ContainerError::chunk(Kind::DecodedSizeMismatch, 0), "chunk 0 decoded size mismatch"},
      {ContainerError::plain(Kind::RootHashMismatch),
       "reassembled file does not match fileRootHash"},
      {ContainerError::with_text(Kind::FileTooLarge, "needs 4097 chunks (max 4096)"),
       "file too large: needs 4097 chunks (max 4096)"},
      {ContainerError::plain(Kind::AuthFailed), "AES-GCM authentication failed"},
      {ContainerError::with_text(Kind::Crypto, "AES-GCM encrypt failed"),
       "crypto error: AES-GCM encrypt failed"},
      {ContainerError::with_text(Kind::Network, "manifest HTTP 404 Not Found"),
       "network error: manifest HTTP 404 Not Found"},
      {ContainerError::chunk(Kind::ChunkGone, 7), "chunk 7 corrupted on server (410)"},
      {ContainerError::os_error(2), "I/O error: No such file or directory (os error 2)"},
  };
  // Compares against the exact message() text, so wording changes fail here.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(ContainerError, HeaderFaultTexts) {
  const std::pair<HeaderFault, std::string_view> cases[] = {
      {HeaderFault::InnerHeaderLength, "invalid innerHeaderLength"},
      {HeaderFault::TotalEncryptedSize, "invalid totalEncryptedSize"},
      {HeaderFault::InnerHeaderLengthMismatch, "innerHeader length mismatch"},
      {HeaderFault::InvalidJson, "inner header invalid JSON"},
      {HeaderFault::FilenameTooLong, "originalFilename > 255 bytes"},
      {HeaderFault::InvalidMime, "invalid originalMime"},
      {HeaderFault::UnknownCompressionAlg, "unknown compressionAlg"},
      {HeaderFault::FlagsDisagree, "outer flags disagree with compressionAlg"},
      {HeaderFault::InvalidChunkSize, "invalid chunkSize"},
      {HeaderFault::InvalidHashList, "invalid ciphertextHashList"},
      {HeaderFault::InvalidRootHash, "invalid fileRootHash"},
      {HeaderFault::InvalidFrameSizes, "invalid chunkFrameSizes"},
      {HeaderFault::CompressedSizeMismatch, "compressedSize mismatch"},
      {HeaderFault::UncompressedSizeMismatch, "uncompressed compressedSize != originalSize"},
      {HeaderFault::UncompressedFrameSizeMismatch, "uncompressed frame size mismatch"},
      {HeaderFault::FrameSizesSum, "frame sizes do not sum to totalEncryptedSize"},
      {HeaderFault::DecodedSizeMismatch, "decoded size != originalSize"},
      {HeaderFault::BadOuterBase64, "bad outer base64"},
      {HeaderFault::BadInnerBase64, "bad inner base64"},
  };
  // These are the fault texts that appear after "invalid header: " in messages.
  for (const auto& [fault, text] : cases) EXPECT_EQ(header_fault_text(fault), text);
}

// An uncompressed 100-byte file whose inner-header JSON is 400 bytes long.
TEST(OuterHeader, ExampleBytes) {
  // 428 is the 400-byte JSON plus the 28-byte seal overhead; 132 is the 100-byte payload plus the
  // 32-byte frame overhead.
  const auto bytes = build_outer_header(false, 428, 132);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), "4c554d52410100000001ac0000000000000084");
  const auto gzip = build_outer_header(true, 428, 132);
  ASSERT_TRUE(gzip);
  // The gzip choice only sets the flags byte to 1.
  EXPECT_EQ((*gzip)[kFlagsOffset], 1);
}

TEST(OuterHeader, BuildRangeChecks) {
  // From these cases, the inner length must be between 30 and 1,048,576 and the total at least 32;
  // 2^32 | 30 is refused, so no value is cut to 32 bits before the check.
  const std::tuple<std::uint64_t, std::uint64_t, std::string> cases[] = {
      {30, 32, ""},
      {1'048'576, 17'448'304'641, ""},  // no upper limit on the total here
      {29, 32, "invalid header: invalid innerHeaderLength"},
      {1'048'577, 32, "invalid header: invalid innerHeaderLength"},
      {std::uint64_t{1} << 32 | 30, 32, "invalid header: invalid innerHeaderLength"},
      {30, 31, "invalid header: invalid totalEncryptedSize"},
      {29, 0, "invalid header: invalid innerHeaderLength"},  // the length is judged first
  };
  for (const auto& [inner, total, error] : cases) {
    const auto built = build_outer_header(false, inner, total);
    EXPECT_EQ(built ? "" : built.error().message(), error) << inner << " " << total;
  }
}

// Builds at the largest inner length and a total just inside what parsing accepts.
TEST(OuterHeader, ParseReadsWhatBuildWrote) {
  const auto bytes = *build_outer_header(true, 1'048'576, 17'448'304'640);
  ByteVector with_more(bytes.begin(), bytes.end());
  with_more.push_back(0xEE);  // what follows the 19 bytes is not looked at
  const auto parsed = parse_outer_header(with_more);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, 1);
  EXPECT_EQ(parsed->flags, 1);
  EXPECT_TRUE(parsed->gzip);
  EXPECT_EQ(parsed->innerHeaderLength, 1'048'576u);
  EXPECT_EQ(parsed->totalEncryptedSize, 17'448'304'640u);
  // The parsed header keeps its raw bytes, which is what sealing later uses as associated data.
  EXPECT_EQ(parsed->bytes, bytes);
}

TEST(OuterHeader, ParseRefusalsInTheirOrder) {
  // A minimal valid header: the magic, version 1, flags 0, inner length 30 at offset 7 and total
  // 32 at offset 11, 19 bytes in all.
  const std::string good = "LUMRA\x01\x00\x00\x00\x00\x1E\x00\x00\x00\x00\x00\x00\x00\x20"s;
  const auto with = [&](std::size_t at, std::string_view replacement) {
    std::string s = good;
    s.replace(at, replacement.size(), replacement);
    return s;
  };
  // Each fault shadows a later one: the bad magic hides version 2, version 2 hides flags 2, and
  // flag 0x80 hides a zeroed inner length. Flags 2 is refused because only value 1 is written for
  // gzip. Unlike building, parsing refuses a total one above the 17,448,304,640 that the round
  // trip accepts.
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, 18), "truncated .lumra container"},
      {"", "truncated .lumra container"},
      {with(0, "LUMRB"), "invalid .lumra magic"},
      {with(0, "lumra\x02\x02"), "invalid .lumra magic"},
      {with(5, "\x00"s), "unsupported .lumra version: 0"},
      {with(5, "\x02\x02"), "unsupported .lumra version: 2"},
      {with(6, "\x02"), "reserved outer header flags must be zero"},
      {with(6, "\x80\x00\x00\x00\x00"s), "reserved outer header flags must be zero"},
      {with(7, "\x00\x00\x00\x1D"s), "invalid header: invalid innerHeaderLength"},
      {with(7, "\x00\x10\x00\x01"s), "invalid header: invalid innerHeaderLength"},
      {with(11, "\x00\x00\x00\x00\x00\x00\x00\x1F"s), "invalid header: invalid totalEncryptedSize"},
      {with(11, "\x00\x00\x00\x04\x10\x00\x00\x01"s), "invalid header: invalid totalEncryptedSize"},
  };
  // The untouched template must parse, or every refusal below would prove nothing.
  EXPECT_TRUE(parse_outer_header(bytes_of(good)));
  for (const auto& [input, error] : cases) {
    const auto parsed = parse_outer_header(bytes_of(input));
    ASSERT_FALSE(parsed) << to_hex(bytes_of(input));
    EXPECT_EQ(parsed.error().message(), error) << to_hex(bytes_of(input));
  }
}

TEST(InnerHeaderJson, ByteExactWithEveryEscapeForm) {
  InnerHeader header;
  // Covers the quote, backslash, an unescaped slash, the short escapes, other control bytes, DEL,
  // multibyte UTF-8 and a trailing NUL added separately so the literal is not cut short.
  header.originalFilename = "a\"b\\c/d\b\t\n\f\r\x01\x1F\x7F \xC3\xA9\xF0\x9F\x94\x92"s + '\0';
  header.originalMime = "text/plain";
  header.originalSize = 18'446'744'073'709'551'615u;
  header.compressedSize = 0;
  header.chunkSize = 1'048'576;
  header.chunkCount = 2;
  header.compressionAlg = "none";
  header.ciphertextHashList = {std::string(64, 'a'), std::string(64, 'b')};
  header.fileRootHash = std::string(64, 'c');
  header.chunkFrameSizes = {1'048'608, 32};

  EXPECT_EQ(
      write_inner_header_json(header),
      "{\"originalFilename\":\"a\\\"b\\\\c/d\\b\\t\\n\\f\\r\\u0001\\u001f\x7F "
      "\xC3\xA9\xF0\x9F\x94\x92"
      "\\u0000\","
      "\"originalMime\":\"text/plain\",\"originalSize\":18446744073709551615,"
      "\"compressedSize\":0,\"chunkSize\":1048576,\"chunkCount\":2,\"compressionAlg\":\"none\","
      "\"ciphertextHashList\":[\"" +
          std::string(64, 'a') + "\",\"" + std::string(64, 'b') + "\"],\"fileRootHash\":\"" +
          std::string(64, 'c') + "\",\"chunkFrameSizes\":[1048608,32]}");

  // A default header still writes every field, with zero or empty values.
  const InnerHeader empty;
  EXPECT_EQ(
      write_inner_header_json(empty),
      "{\"originalFilename\":\"\",\"originalMime\":\"\",\"originalSize\":0,\"compressedSize\":0,"
      "\"chunkSize\":0,\"chunkCount\":0,\"compressionAlg\":\"\",\"ciphertextHashList\":[],"
      "\"fileRootHash\":\"\",\"chunkFrameSizes\":[]}");
}

TEST(InnerHeaderSeal, OpensUnderTheHeaderNonceWithTheOuterBytesOnly) {
  const ByteVector key = test_key_bytes();
  InnerHeader header;
  header.originalFilename = "notes.txt";
  const std::string json = write_inner_header_json(header);
  // The outer header must declare the sealed length, which is the JSON size plus the seal
  // overhead.
  const auto outer = *build_outer_header(false, json.size() + kSealOverheadBytes, 32);

  const auto sealed = seal_inner_header(*as_aes_key(key), outer, header);
  ASSERT_TRUE(sealed);
  // The sealed form is the 12-byte nonce, the ciphertext and a 16-byte tag: 28 bytes over the
  // JSON.
  ASSERT_EQ(sealed->size(), json.size() + 28);
  const GcmNonce nonce = derive_header_nonce(*as_aes_key(key));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed->begin()));
  const auto body = std::span(*sealed).subspan(kGcmNonceBytes);
  // Opening needs the outer header bytes as associated data and nothing else.
  const auto opened = aes_gcm_open(*as_aes_key(key), nonce, outer, body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), json);

  auto changed_flags = outer;
  changed_flags[kFlagsOffset] = 1;
  // A change to any outer byte, here the flags, makes opening fail, so the inner header is bound
  // to its outer header.
  EXPECT_FALSE(aes_gcm_open(*as_aes_key(key), nonce, changed_flags, body));
}

// Pins the nonce labels: containers written today must open with every later version.
TEST(Nonces, KnownValuesForAFixedKey) {
  const ByteVector key = test_key_bytes();
  const auto k = *as_aes_key(key);
  EXPECT_EQ(to_hex(derive_header_nonce(k)), "d0b6b42b120c9ab5a9b3506a");
  EXPECT_EQ(to_hex(derive_chunk_nonce(k, 0)), "13a0984eda07e4f53d0b8012");
  EXPECT_EQ(to_hex(derive_chunk_nonce(k, 0x01020304)), "2eb9473bdcf5d393a1da060c");

  // Rebuilds a chunk nonce with HKDF-SHA256 from the key, an empty salt and the label followed by
  // the index, checking the derivation against the same hkdf the code uses.
  ByteVector info(kChunkNonceLabel.begin(), kChunkNonceLabel.end());
  info.insert(info.end(), {0x01, 0x02, 0x03, 0x04});  // the index, big-endian
  GcmNonce direct{};
  hkdf_sha256(key, {}, info, direct);
  EXPECT_EQ(derive_chunk_nonce(k, 0x01020304), direct);
  EXPECT_NE(derive_header_nonce(k), derive_chunk_nonce(k, 0));
  // Indexes 1 and 256 differ only in which byte is set, so the full index must reach the info.
  EXPECT_NE(derive_chunk_nonce(k, 1), derive_chunk_nonce(k, 256));
}

TEST(Frame, LayoutAndDeterminism) {
  const ByteVector key = test_key_bytes();
  const auto k = *as_aes_key(key);
  const std::string payload = "frame payload";
  // A frame is the 4-byte big-endian index, the 12-byte chunk nonce, then ciphertext and tag,
  // which is 32 bytes over the payload.
  const auto frame = seal_chunk_frame(k, 0x0A0B0C0D, bytes_of(payload));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), payload.size() + 32);
  EXPECT_EQ(to_hex(std::span(*frame).first(4)), "0a0b0c0d");
  const GcmNonce nonce = derive_chunk_nonce(k, 0x0A0B0C0D);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), frame->begin() + 4));
  // The index bytes are the associated data; the ciphertext with its tag starts at offset 16.
  const auto opened =
      aes_gcm_open(k, nonce, std::span(*frame).first(4), std::span(*frame).subspan(16));
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(*opened), payload);

  // The nonce comes only from the key and the index, so resealing gives identical bytes, and
  // another index gives different bytes.
  EXPECT_EQ(*seal_chunk_frame(k, 0x0A0B0C0D, bytes_of(payload)), *frame);
  EXPECT_NE(*seal_chunk_frame(k, 0x0A0B0C0E, bytes_of(payload)), *frame);

  // An empty payload still yields a 32-byte frame.
  const auto empty = seal_chunk_frame(k, 0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 32u);
}

TEST(Gzip, FixedHeaderDeterministicAndInflatable) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 37) + "\n";
  // Covers empty, one-byte and large repetitive input.
  for (const std::string& input : {std::string(), std::string("x"), text}) {
    const auto member = gzip_compress(bytes_of(input));
    ASSERT_TRUE(member);
    // The first 10 header bytes are the same for every input, so the output does not vary between
    // calls.
    EXPECT_EQ(to_hex(std::span(*member).first(10)), "1f8b08000000000000ff") << input.size();
    EXPECT_EQ(*gzip_compress(bytes_of(input)), *member) << input.size();
    const auto inflated = gunzip(*member, input.size());
    ASSERT_TRUE(inflated) << input.size();
    EXPECT_EQ(text_of(*inflated), input) << input.size();
  }
  // The text repeats 37 distinct lines, so it must shrink below a tenth of its size.
  EXPECT_LT(gzip_compress(bytes_of(text))->size(), text.size() / 10);
}

}  // namespace
}  // namespace lumra::core
