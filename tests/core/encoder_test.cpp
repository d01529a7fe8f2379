/*
 * Tests encode_container and its building blocks: chunk counting, the gzip decision, seal_chunk
 * and ContainerSealer. expect_well_formed reopens every frame and the inner header with the
 * container's own key. It checks each size, hash and length field against the input, then compares
 * build_container_bytes with the pieces joined by hand. A parameterised suite runs that check over
 * boundary sizes and content kinds. Other tests pin the empty input, the 4096-chunk limit, a fresh
 * key per encoding, and that the sealer's announced frames match frames rebuilt chunk by chunk.
 */
#include "lumra/core/container/encoder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <limits>
#include <numeric>
#include <string>

#include "lumra/core/container/nonce.h"
#include "lumra/core/crypto/sha256.h"
#include "support/bytes.h"
#include "support/content.h"
#include "support/inflate.h"

namespace lumra::core {
namespace {

using testing_support::ByteVector;
using testing_support::gunzip;
using testing_support::text_of;

constexpr std::size_t C = kChunkSize;

using testing_support::Content;
using testing_support::random_content;
using testing_support::SizeCase;
using testing_support::text_content;

ByteVector make_content(Content content, std::size_t size) {
  return testing_support::make_content(content, size, C);
}

// Dereferences without a check; the fileKey-size assertion in expect_well_formed makes a wrong
// length visible.
AesKey key_of(const EncodedContainer& container) {
  return *as_aes_key(container.fileKey.span());
}

// Checks every relation between the pieces of an encoded container, opening each frame
// and the inner header with the container's own key.
void expect_well_formed(const EncodedContainer& container, std::span<const std::uint8_t> input,
                        bool gzip) {
  const InnerHeader& header = container.header;
  const std::uint64_t chunk_count = chunk_count_for_size(input.size());
  EXPECT_EQ(header.originalSize, input.size());
  EXPECT_EQ(header.chunkSize, C);
  EXPECT_EQ(header.chunkCount, chunk_count);
  EXPECT_EQ(header.compressionAlg, gzip ? "gzip" : "none");
  EXPECT_EQ(header.fileRootHash, sha256_hex(input));
  ASSERT_EQ(container.frames.size(), chunk_count);
  ASSERT_EQ(header.ciphertextHashList.size(), chunk_count);
  ASSERT_EQ(header.chunkFrameSizes.size(), chunk_count);
  ASSERT_EQ(container.fileKey.size(), kAesKeyBytes);

  std::uint64_t payload_sum = 0;
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const Bytes& frame = container.frames[i];
    // Chunk i of the input; the last chunk is shorter unless the size is a multiple of C.
    const auto chunk = input.subspan(i * C, std::min(C, input.size() - i * C));
    EXPECT_EQ(frame.size(), header.chunkFrameSizes[i]);
    EXPECT_EQ(sha256_hex(frame), header.ciphertextHashList[i]);
    if (!gzip) {
      // A stored frame is its chunk plus 32 bytes: 16 before the sealed part and the 16-byte tag
      // after it.
      EXPECT_EQ(frame.size(), chunk.size() + 32);
    }
    // Sums only the payload sizes, which compressedSize must equal.
    payload_sum += frame.size() - 32;

    const auto index = std::span(frame).first(4);
    // The nonce is derived from the key and index, not read from the frame; the frame's first 4
    // bytes are the associated data.
    const auto payload = aes_gcm_open(key_of(container), derive_chunk_nonce(key_of(container), i),
                                      index, std::span(frame).subspan(16));
    ASSERT_TRUE(payload);
    // gunzip is bounded by the expected chunk size.
    const auto plain = gzip ? gunzip(*payload, chunk.size()) : std::optional(*payload);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::ranges::equal(*plain, chunk));
  }
  EXPECT_EQ(header.compressedSize, payload_sum);
  // totalEncryptedSize adds the 32-byte overhead once per frame, and it must also equal the sum of
  // the listed frame sizes.
  EXPECT_EQ(container.totalEncryptedSize, payload_sum + 32 * chunk_count);
  EXPECT_EQ(std::accumulate(header.chunkFrameSizes.begin(), header.chunkFrameSizes.end(),
                            std::uint64_t{0}),
            container.totalEncryptedSize);

  const auto outer = parse_outer_header(container.outerHeader);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->gzip, gzip);
  EXPECT_EQ(outer->innerHeaderLength, container.sealedInnerHeader.size());
  EXPECT_EQ(outer->totalEncryptedSize, container.totalEncryptedSize);
  const auto json =
      aes_gcm_open(key_of(container), derive_header_nonce(key_of(container)), container.outerHeader,
                   std::span(container.sealedInnerHeader).subspan(kGcmNonceBytes));
  ASSERT_TRUE(json);
  // The decrypted JSON must match write_inner_header_json byte for byte.
  EXPECT_EQ(text_of(*json), write_inner_header_json(header));

  const Bytes file = build_container_bytes(container);
  // The file is the outer header, then the sealed inner header, then the frames. Together with the
  // byte comparison below, this holds only if the outer header is 19 bytes.
  ASSERT_EQ(file.size(), 19 + container.sealedInnerHeader.size() + container.totalEncryptedSize);
  Bytes expected(container.outerHeader.begin(), container.outerHeader.end());
  expected.insert(expected.end(), container.sealedInnerHeader.begin(),
                  container.sealedInnerHeader.end());
  for (const Bytes& frame : container.frames)
    expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_TRUE(file == expected);
}

class EncodeBoundaries : public testing::TestWithParam<std::tuple<SizeCase, Content>> {};

TEST_P(EncodeBoundaries, FramesHeadersAndFileAgree) {
  const auto& [size_case, content] = GetParam();
  const ByteVector input = make_content(content, size_case.size);
  const auto encoded = encode_container(input, "report.txt");
  ASSERT_TRUE(encoded) << encoded.error().message();

  // Text gzips far below 97 %; random bytes do not; a PNG signature forbids the trial.
  const bool gzip =
      (content == Content::Compressible || content == Content::CompressibleThenRandom) &&
      size_case.size >= 64;
  expect_well_formed(*encoded, input, gzip);
  EXPECT_EQ(encoded->header.originalFilename, "report.txt");
  // Sniffing the PNG type needs the full 8-byte signature.
  if (content == Content::PngPrefixed && size_case.size >= 8) {
    EXPECT_EQ(encoded->header.originalMime, "image/png");
  }
  if (content == Content::CompressibleThenRandom && size_case.size > C) {
    // Once chunk 0 chose gzip, a chunk that grows under gzip is still a gzip member.
    EXPECT_GT(encoded->header.chunkFrameSizes[1] - 32, std::min(C, size_case.size - C));
  }
}

INSTANTIATE_TEST_SUITE_P(SizesAndContents, EncodeBoundaries,
                         testing::Combine(testing::ValuesIn(testing_support::boundary_sizes(C)),
                                          testing::ValuesIn(testing_support::kAllContents)),
                         testing_support::SizeAndContentName());

TEST(EncodeContainer, EmptyInputIsOneEmptyFrame) {
  const auto encoded = encode_container({}, "");
  ASSERT_TRUE(encoded);
  // One frame of 32 bytes, the overhead alone, with a payload of 0 bytes.
  EXPECT_EQ(encoded->header.chunkFrameSizes, std::vector<std::uint64_t>{32});
  EXPECT_EQ(encoded->header.compressedSize, 0u);
  EXPECT_EQ(encoded->header.originalMime, "application/octet-stream");
  // An empty name is replaced by a generated one.
  EXPECT_EQ(encoded->header.originalFilename, "file_001");
  EXPECT_EQ(encoded->totalEncryptedSize, 32u);
}

// The input is 4 GiB + 1 byte of address space that may not be read: the refusal must
// come before any byte of it is touched.
TEST(EncodeContainer, RefusesMoreThan4096ChunksBeforeReadingAByte) {
  const std::size_t size = kMaxInputBytes + 1;
  // PROT_NONE makes any read fault, and MAP_NORESERVE commits no memory for the 4 GiB + 1 range.
  void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const auto encoded =
      encode_container({static_cast<const std::uint8_t*>(region), size}, "big.bin");
  // Unmapped before the assertions, so an early ASSERT return cannot leave the mapping behind.
  munmap(region, size);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "file too large: needs 4097 chunks (max 4096)");
}

TEST(EncodeContainer, EachEncodingDrawsItsOwnKey) {
  const ByteVector input = text_content(5000);
  const auto first = encode_container(input, "a.txt");
  const auto second = encode_container(input, "a.txt");
  ASSERT_TRUE(first && second);
  // Equal inputs give equal outer headers, so no key-dependent byte is in them; everything sealed
  // differs.
  EXPECT_EQ(first->outerHeader, second->outerHeader);
  EXPECT_FALSE(std::ranges::equal(first->fileKey.span(), second->fileKey.span()));
  EXPECT_NE(first->sealedInnerHeader, second->sealedInnerHeader);
  EXPECT_NE(first->frames, second->frames);
}

TEST(ChunkCount, ForSizes) {
  // Ceiling division, with a zero-byte input still taking one chunk. With C = 1 MiB, (2^64 - 1)
  // bytes need 2^44 chunks, which must come out without overflow.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1},
      {1, 1},
      {C - 1, 1},
      {C, 1},
      {C + 1, 2},
      {2 * C, 2},
      {kMaxInputBytes, 4096},
      {kMaxInputBytes + 1, 4097},
      {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 44},
  };
  for (const auto& [size, count] : cases) EXPECT_EQ(chunk_count_for_size(size), count) << size;
}

TEST(ShouldCompress, StrictlyBelow97PercentInDoubles) {
  // should_compress is true only when the gzip size is below 0.97 × the plain size in doubles. 969
  // of 1000 passes and 970 does not; for 1 MiB, 1,017,118 passes and 1,017,119 does not. A gzip
  // size of 0 passes only for non-zero input.
  const std::tuple<std::uint64_t, std::uint64_t, bool> cases[] = {
      {1000, 970, false},  // 0.97 × 1000 is not greater than 970
      {1000, 969, true},     {100, 97, false},    {100, 96, true},      {0, 0, false},
      {0, 20, false},        {1, 0, true},        {C, 1'017'118, true},  // 0.97 × 1 MiB =
                                                                         // 1,017,118.72
      {C, 1'017'119, false}, {C, C + 100, false},
  };
  for (const auto& [plain, gzip, expected] : cases) {
    EXPECT_EQ(should_compress(plain, gzip), expected) << plain << " vs " << gzip;
  }
}

TEST(SealChunk, GzipMemberOverTheFrameCapIsRefused) {
  const ByteVector key(32, 9);
  // Random bytes grow under gzip, so a member made from the largest allowed payload crosses the
  // frame cap.
  const ByteVector incompressible = random_content(kMaxGzipPayloadBytes, 3);
  const auto refused = seal_chunk(*as_aes_key(key), 0, incompressible, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "file too large: compressed chunk exceeds frame cap");
  // The same bytes stored are accepted, with the usual 32 bytes of overhead.
  const auto plain = seal_chunk(*as_aes_key(key), 0, incompressible, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), incompressible.size() + 32);
}

// An upload seals every chunk twice: once through the sealer to announce the digests,
// once per chunk task. Both must give the same frames.
TEST(ContainerSealer, ChunkTasksRebuildTheAnnouncedFrames) {
  const ByteVector key(32, 5);
  const auto k = *as_aes_key(key);
  for (const Content content : {Content::CompressibleThenRandom, Content::Random}) {
    SCOPED_TRACE(content_name(content));
    const ByteVector input = make_content(content, 2 * C + 77);
    // The sealer is told to expect 3 chunks and is allowed to compress.
    ContainerSealer sealer(k, 3, true);
    for (std::size_t at = 0; at < input.size(); at += C) {
      ASSERT_TRUE(sealer.seal_next(std::span(input).subspan(at, std::min(C, input.size() - at))));
    }
    const bool compressed = sealer.compressed();
    // The sealer's choice must be gzip for the compressible-then-random input and stored for
    // all-random bytes.
    EXPECT_EQ(compressed, content != Content::Random);
    // finish takes the sealer as an rvalue, so it is not used after this.
    const auto headers = std::move(sealer).finish("x.bin", input.size());
    ASSERT_TRUE(headers);
    for (std::uint32_t i = 0; i < 3; ++i) {
      // Sealing each chunk alone with the same key, index and choice must reproduce the frame hash
      // the sealer announced.
      const auto again = seal_chunk(
          k, i, std::span(input).subspan(i * C, std::min(C, input.size() - i * C)), compressed);
      ASSERT_TRUE(again);
      EXPECT_EQ(sha256_hex(*again), headers->header.ciphertextHashList[i]);
    }
  }
}

TEST(ContainerSealer, CompressionNotAllowedMeansNoGzip) {
  const ByteVector key(32, 5);
  const ByteVector input = text_content(10'000);
  ContainerSealer sealer(*as_aes_key(key), 1, false);
  const auto frame = sealer.seal_next(input);
  ASSERT_TRUE(frame);
  EXPECT_FALSE(sealer.compressed());
  // With compression not allowed, even text is stored, at plaintext size plus 32.
  EXPECT_EQ(frame->size(), input.size() + 32);
  EXPECT_EQ(sealer.mime(), "text/plain");
  const auto headers = std::move(sealer).finish("notes.txt", input.size());
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->header.compressionAlg, "none");
  // The flags byte of the outer header is zero when no gzip is used.
  EXPECT_EQ(headers->outerHeader[kFlagsOffset], 0);
}

}  // namespace
}  // namespace lumra::core
