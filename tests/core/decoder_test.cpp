#include "lumra/core/container/decoder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/container/gzip.h"
#include "lumra/core/container/inner_header_reader.h"
#include "support/bytes.h"
#include "support/container_parts.h"
#include "support/content.h"

namespace lumra::core {
namespace {

using testing_support::assemble;
using testing_support::bytes_of;
using testing_support::ByteVector;
using testing_support::ContainerParts;
using testing_support::Content;
using testing_support::make_content;
using testing_support::random_content;
using testing_support::text_content;

constexpr std::size_t C = kChunkSize;

EncodedContainer encode(std::span<const std::uint8_t> input, std::string_view name = "report.txt") {
  auto encoded = encode_container(input, name);
  if (!encoded) throw std::runtime_error(encoded.error().message());
  return std::move(*encoded);
}

template <class T>
std::string error_of(const Result<T, ContainerError>& result) {
  return result ? "accepted" : result.error().message();
}

// Opens the headers of `parts` as the download does, from the manifest's two pieces.
ChunkDecoder start_decoding(const ContainerParts& parts) {
  const Bytes file = assemble(parts);
  const auto outer = parse_outer_header(file);
  if (!outer) throw std::runtime_error(outer.error().message());
  auto header =
      open_inner_header(parts.aes_key(), std::span(file).first(kOuterHeaderBytes),
                        std::span(file).subspan(kOuterHeaderBytes, outer->innerHeaderLength));
  if (!header) throw std::runtime_error(header.error().message());
  return ChunkDecoder(std::move(*header), parts.aes_key());
}

using testing_support::SizeCase;

class DecodeBoundaries : public testing::TestWithParam<std::tuple<SizeCase, Content>> {};

TEST_P(DecodeBoundaries, WholeFileAndFrameByFrameGiveTheInputBack) {
  const auto& [size_case, content] = GetParam();
  const ByteVector input = make_content(content, size_case.size, C);
  const EncodedContainer encoded = encode(input);
  const AesKey key = *as_aes_key(encoded.fileKey.span());

  const auto decoded = decode_container(build_container_bytes(encoded), key);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->plaintext == input);
  EXPECT_EQ(decoded->header, encoded.header);
  EXPECT_EQ(decoded->safeName, "report.txt");

  const auto header = open_inner_header(key, encoded.outerHeader, encoded.sealedInnerHeader);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(*header, encoded.header);
  ChunkDecoder decoder(*header, key);
  ByteVector joined;
  for (std::size_t i = 0; i < encoded.frames.size(); ++i) {
    const auto chunk = decoder.push_frame(encoded.frames[i]);
    ASSERT_TRUE(chunk) << "chunk " << i << ": " << chunk.error().message();
    EXPECT_EQ(chunk->size(), std::min(C, input.size() - i * C));
    joined.insert(joined.end(), chunk->begin(), chunk->end());
  }
  EXPECT_TRUE(decoder.finish_decoder());
  EXPECT_TRUE(joined == input);
}

INSTANTIATE_TEST_SUITE_P(SizesAndContents, DecodeBoundaries,
                         testing::Combine(testing::ValuesIn(testing_support::boundary_sizes(C)),
                                          testing::ValuesIn(testing_support::kAllContents)),
                         testing_support::SizeAndContentName());

// Offsets into an assembled container.
std::size_t inner_start() {
  return kOuterHeaderBytes;
}
std::size_t frame_start(const ContainerParts& parts, std::size_t index) {
  std::size_t at =
      kOuterHeaderBytes + write_inner_header_json(parts.header).size() + kSealOverheadBytes;
  for (std::size_t i = 0; i < index; ++i) at += parts.frames[i].size();
  return at;
}

void set_big_endian(Bytes& bytes, std::size_t offset, std::size_t width, std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

// Another lowercase hexadecimal digit, so that a digest stays well-formed but wrong.
void change_hex_digit(char& digit) {
  digit = digit == '0' ? '1' : '0';
}

Bytes gzip_of(std::span<const std::uint8_t> bytes) {
  auto member = gzip_compress(bytes);
  if (!member) throw std::runtime_error(member.error().message());
  return std::move(*member);
}

// Each region of a valid container changed in turn. A change to the parts is sealed
// again under the container's key (what a forger holding the key could do), so that the
// check behind the ones it passes is reached; a change to the bytes is not.
TEST(DecodeContainer, EachTamperedRegionGivesItsError) {
  const EncodedContainer gzip_base = encode(text_content(2 * C + 5000));  // three gzip frames
  const EncodedContainer none_base =
      encode(random_content(C + 100, 1));  // frames of C + 32 and 132
  const EncodedContainer other_key = encode(text_content(2 * C + 5000));
  ASSERT_EQ(gzip_base.header.compressionAlg, "gzip");
  ASSERT_EQ(none_base.header.compressionAlg, "none");

  using Change = std::function<Bytes(ContainerParts&)>;
  const auto bytes_change = [](std::function<void(Bytes&, const ContainerParts&)> poke) -> Change {
    return [poke](ContainerParts& parts) {
      Bytes file = assemble(parts);
      poke(file, parts);
      return file;
    };
  };
  const auto parts_change = [](std::function<void(ContainerParts&)> change) -> Change {
    return [change](ContainerParts& parts) {
      change(parts);
      return assemble(parts);
    };
  };
  struct Case {
    std::string name;
    const EncodedContainer* base;
    Change change;
    std::string expected;
  };
  const Case cases[] = {
      {"magic", &gzip_base, bytes_change([](Bytes& f, auto&) { f[0] = 'l'; }),
       "invalid .lumra magic"},
      {"version", &gzip_base, bytes_change([](Bytes& f, auto&) { f[5] = 2; }),
       "unsupported .lumra version: 2"},
      {"flags_reserved_bit", &gzip_base, bytes_change([](Bytes& f, auto&) { f[6] = 3; }),
       "reserved outer header flags must be zero"},
      {"flags_gzip_cleared", &gzip_base, bytes_change([](Bytes& f, auto&) { f[6] = 0; }),
       "inner header authentication failed"},
      {"flags_gzip_set", &none_base, bytes_change([](Bytes& f, auto&) { f[6] = 1; }),
       "inner header authentication failed"},
      {"inner_length_longer", &gzip_base, bytes_change([](Bytes& f, auto&) { ++f[10]; }),
       "truncated .lumra container"},
      {"inner_length_shorter", &gzip_base, bytes_change([](Bytes& f, auto&) { --f[10]; }),
       "trailing bytes after last chunk"},
      {"inner_length_below_range", &gzip_base,
       bytes_change([](Bytes& f, auto&) { set_big_endian(f, 7, 4, 29); }),
       "invalid header: invalid innerHeaderLength"},
      {"inner_length_above_range", &gzip_base,
       bytes_change([](Bytes& f, auto&) { set_big_endian(f, 7, 4, 1'048'577); }),
       "invalid header: invalid innerHeaderLength"},
      {"total_size_longer", &gzip_base, bytes_change([](Bytes& f, auto&) { ++f[18]; }),
       "truncated .lumra container"},
      {"total_size_shorter", &gzip_base, bytes_change([](Bytes& f, auto&) { --f[18]; }),
       "trailing bytes after last chunk"},
      {"total_size_below_range", &gzip_base,
       bytes_change([](Bytes& f, auto&) { set_big_endian(f, 11, 8, 31); }),
       "invalid header: invalid totalEncryptedSize"},
      {"total_size_above_range", &gzip_base,
       bytes_change([](Bytes& f, auto&) { set_big_endian(f, 11, 8, 17'448'304'641); }),
       "invalid header: invalid totalEncryptedSize"},
      {"inner_nonce", &gzip_base, bytes_change([](Bytes& f, auto&) { f[inner_start()] ^= 1; }),
       "inner header authentication failed"},
      {"inner_ciphertext", &gzip_base,
       bytes_change([](Bytes& f, auto&) { f[inner_start() + 12 + 40] ^= 1; }),
       "inner header authentication failed"},
      {"inner_tag", &gzip_base,
       bytes_change([](Bytes& f, const auto& p) { f[frame_start(p, 0) - 1] ^= 1; }),
       "inner header authentication failed"},
      {"frame_index_unlisted", &gzip_base,
       bytes_change([](Bytes& f, const auto& p) { f[frame_start(p, 1) + 3] ^= 1; }),
       "chunk 1 ciphertext hash mismatch"},
      {"frame_index", &gzip_base, parts_change([](auto& p) {
         p.frames[1][3] ^= 1;
         p.relist_frame(1);
       }),
       "chunk 1 index mismatch"},
      {"frame_nonce", &gzip_base, parts_change([](auto& p) {
         p.frames[1][4] ^= 1;
         p.relist_frame(1);
       }),
       "chunk 1 nonce mismatch"},
      {"frame_ciphertext", &gzip_base, parts_change([](auto& p) {
         p.frames[2][20] ^= 1;
         p.relist_frame(2);
       }),
       "chunk 2 AES-GCM authentication failed"},
      {"frame_tag", &gzip_base, parts_change([](auto& p) {
         p.frames[0].back() ^= 1;
         p.relist_frame(0);
       }),
       "chunk 0 AES-GCM authentication failed"},
      {"stored_frame_ciphertext", &none_base, parts_change([](auto& p) {
         p.frames[0][5000] ^= 1;
         p.relist_frame(0);
       }),
       "chunk 0 AES-GCM authentication failed"},
      {"stored_frame_tag", &none_base, parts_change([](auto& p) {
         p.frames[1].back() ^= 1;
         p.relist_frame(1);
       }),
       "chunk 1 AES-GCM authentication failed"},
      {"frame_truncated_and_relisted", &none_base, parts_change([](auto& p) {
         p.frames[1].pop_back();
         p.relist_frame(1);
       }),
       "invalid header: uncompressed compressedSize != originalSize"},
      {"hash_list_entry", &gzip_base,
       parts_change([](auto& p) { change_hex_digit(p.header.ciphertextHashList[2][63]); }),
       "chunk 2 ciphertext hash mismatch"},
      {"hash_list_upper_case", &gzip_base, parts_change([](auto& p) {
         for (char& c : p.header.ciphertextHashList[0]) c = static_cast<char>(std::toupper(c));
       }),
       "invalid header: invalid ciphertextHashList"},
      {"frame_size_over_cap", &gzip_base,
       parts_change([](auto& p) { p.header.chunkFrameSizes[0] = C + 65'537; }),
       "invalid header: invalid chunkFrameSizes"},
      {"frame_sizes_shifted", &none_base, parts_change([](auto& p) {
         p.header.chunkFrameSizes[0] -= 1;
         p.header.chunkFrameSizes[1] += 1;
       }),
       "invalid header: uncompressed frame size mismatch"},
      {"frame_sizes_shifted_gzip", &gzip_base, parts_change([](auto& p) {
         p.header.chunkFrameSizes[0] += 1;
         p.header.chunkFrameSizes[1] -= 1;
       }),
       "chunk 0 ciphertext hash mismatch"},
      {"chunk_count", &gzip_base, parts_change([](auto& p) { p.header.chunkCount = 4; }),
       "chunk count out of range or inconsistent"},
      {"root_hash", &gzip_base,
       parts_change([](auto& p) { change_hex_digit(p.header.fileRootHash[0]); }),
       "reassembled file does not match fileRootHash"},
      {"frames_swapped", &gzip_base, parts_change([](auto& p) {
         std::swap(p.frames[0], p.frames[2]);
         p.relist_frame(0);
         p.relist_frame(2);
       }),
       "chunk 0 index mismatch"},
      {"frame_of_another_key", &gzip_base, parts_change([&](auto& p) {
         p.frames[0] = other_key.frames[0];
         p.relist_frame(0);
       }),
       "chunk 0 nonce mismatch"},
      {"payload_inflates_short", &gzip_base,
       parts_change([](auto& p) { p.reseal_payload(0, gzip_of(text_content(C - 1))); }),
       "chunk 0 decoded size mismatch"},
      {"payload_inflates_long", &gzip_base,
       parts_change([](auto& p) { p.reseal_payload(1, gzip_of(text_content(C + 1))); }),
       "decompression exceeded safety limit (zip bomb?)"},
      {"payload_not_gzip", &gzip_base,
       parts_change([](auto& p) { p.reseal_payload(2, bytes_of("plain")); }),
       "decompression failed: invalid gzip header"},
      {"last_byte_missing", &gzip_base, bytes_change([](Bytes& f, auto&) { f.pop_back(); }),
       "truncated .lumra container"},
      {"outer_header_only", &gzip_base, bytes_change([](Bytes& f, auto&) { f.resize(19); }),
       "truncated .lumra container"},
      {"shorter_than_outer_header", &gzip_base, bytes_change([](Bytes& f, auto&) { f.resize(18); }),
       "truncated .lumra container"},
      {"trailing_byte", &gzip_base, bytes_change([](Bytes& f, auto&) { f.push_back(0); }),
       "trailing bytes after last chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerParts parts = ContainerParts::of(*c.base);
    ASSERT_TRUE(decode_container(assemble(parts), parts.aes_key()))
        << "the untouched parts must decode";
    const Bytes tampered = c.change(parts);
    EXPECT_EQ(error_of(decode_container(tampered, parts.aes_key())), c.expected);
  }
}

TEST(DecodeContainer, WrongKeyFailsOnTheInnerHeader) {
  const EncodedContainer encoded = encode(text_content(100));
  const ByteVector wrong(32, 1);
  EXPECT_EQ(error_of(decode_container(build_container_bytes(encoded), *as_aes_key(wrong))),
            "inner header authentication failed");
}

// The name and type come from the content and the sanitiser, never from what the
// header declares.
TEST(DecodeContainer, SafeNameSniffedTypeAndDangerFlag) {
  const ByteVector elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  struct Case {
    std::string recorded_name;
    ByteVector content;
    std::string safe_name;
    std::string sniffed;
    bool dangerous;
  };
  const Case cases[] = {
      {"notes.txt", text_content(300), "notes.txt", "text/plain", false},
      {"setup.exe", text_content(300), "setup.exe", "text/plain", true},
      {"photo.jpg", elf, "photo.jpg", "application/x-elf", true},
      {"empty.bin", {}, "empty.bin", "application/octet-stream", false},
      {"../../.bashrc", text_content(10), "bashrc", "text/plain", false},
      {"C:\\Users\\x\\run.exe", text_content(10), "run.exe", "text/plain", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded_name);
    ContainerParts parts = ContainerParts::of(encode(c.content));
    // Written into the header as given, as another program might have.
    parts.header.originalFilename = c.recorded_name;
    parts.header.originalMime = "text/plain";
    const auto decoded = decode_container(assemble(parts), parts.aes_key());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->header.originalFilename, c.recorded_name);
    EXPECT_EQ(decoded->safeName, c.safe_name);
    EXPECT_EQ(decoded->sniffedMime, c.sniffed);
    EXPECT_EQ(decoded->dangerous, c.dangerous);
    EXPECT_TRUE(decoded->plaintext == c.content);
  }
}

TEST(ChunkDecoder, RefusesFramesOutOfTurn) {
  const ContainerParts parts = ContainerParts::of(encode(random_content(2 * C + 100, 2)));
  ChunkDecoder decoder = start_decoding(parts);
  // Frames 0 and 1 are the same size, frame 2 is not; both name the expected index.
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[2])), "chunk 0 frame size invalid");
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[1])), "chunk 0 ciphertext hash mismatch");
  ASSERT_TRUE(decoder.push_frame(parts.frames[0]));
  EXPECT_EQ(error_of(decoder.finish_decoder()), "truncated .lumra container");
  ASSERT_TRUE(decoder.push_frame(parts.frames[1]));
  ASSERT_TRUE(decoder.push_frame(parts.frames[2]));
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[2])),
            "bad input: more chunks than chunkCount");
  EXPECT_TRUE(decoder.finish_decoder());
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[0])), "bad input: decoder already finished");
  EXPECT_EQ(error_of(decoder.finish_decoder()), "bad input: decoder already finished");
}

TEST(ChunkDecoder, AFailedPushChangesNothing) {
  ContainerParts parts = ContainerParts::of(encode(text_content(2 * C + 5000)));
  {
    ChunkDecoder decoder = start_decoding(parts);
    ASSERT_TRUE(decoder.push_frame(parts.frames[0]));
    Bytes damaged = parts.frames[1];
    damaged[100] ^= 1;
    EXPECT_FALSE(decoder.push_frame(damaged));
    EXPECT_EQ(decoder.chunks_pushed(), 1u);
    EXPECT_EQ(decoder.bytes_decoded(), C);
    // The running digest saw nothing of the refused frame.
    ASSERT_TRUE(decoder.push_frame(parts.frames[1]));
    ASSERT_TRUE(decoder.push_frame(parts.frames[2]));
    EXPECT_TRUE(decoder.finish_decoder());
  }
  // A frame refused only after decryption and inflation leaves the counters too.
  parts.reseal_payload(1, gzip_of(text_content(C - 7)));
  ChunkDecoder decoder = start_decoding(parts);
  ASSERT_TRUE(decoder.push_frame(parts.frames[0]));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of(decoder.push_frame(parts.frames[1])), "chunk 1 decoded size mismatch");
    EXPECT_EQ(decoder.chunks_pushed(), 1u);
    EXPECT_EQ(decoder.bytes_decoded(), C);
  }
}

TEST(ChunkDecoder, FinishIsFinalEvenWhenTheDigestFails) {
  ContainerParts parts = ContainerParts::of(encode(text_content(5000)));
  parts.header.fileRootHash = std::string(64, '0');
  ChunkDecoder decoder = start_decoding(parts);
  ASSERT_TRUE(decoder.push_frame(parts.frames[0]));
  EXPECT_EQ(error_of(decoder.finish_decoder()), "reassembled file does not match fileRootHash");
  EXPECT_TRUE(decoder.finished());
  EXPECT_EQ(error_of(decoder.finish_decoder()), "bad input: decoder already finished");
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[0])), "bad input: decoder already finished");
}

}  // namespace
}  // namespace lumra::core
