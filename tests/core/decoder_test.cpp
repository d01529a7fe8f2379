/*
 * Tests the container decoder in two ways: as a whole file through decode_container, and as a
 * stream through open_inner_header, then ChunkDecoder::push_frame for each frame, then
 * finish_decoder. Inputs come from encode_container, and ContainerParts lets a test edit the
 * header or frames and reassemble the file. The tests pin the exact error text for each fault and
 * the order in which frames must arrive. They also check that a refused frame leaves the decoder's
 * counters as they were, and that finish is final once the digest is checked, whether or not the
 * check passes.
 */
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
#include "support/container_tamper_cases.h"
#include "support/content.h"

namespace lumra::core {
namespace {

using testing_support::assemble;
using testing_support::bytes_of;
using testing_support::ByteVector;
using testing_support::ContainerParts;
using testing_support::Content;
using testing_support::gzip_of;
using testing_support::make_content;
using testing_support::random_content;
using testing_support::TamperBases;
using testing_support::TamperCase;
using testing_support::text_content;

constexpr std::size_t C = kChunkSize;

// Throwing aborts the test with the encoder's own message instead of continuing with no container.
EncodedContainer encode(std::span<const std::uint8_t> input, std::string_view name = "report.txt") {
  auto encoded = encode_container(input, name);
  if (!encoded) throw std::runtime_error(encoded.error().message());
  return std::move(*encoded);
}

template <class T>
std::string error_of(const Result<T, ContainerError>& result) {
  // Turns a result into text; success becomes "accepted", so a wrong acceptance shows up readably
  // in an EXPECT_EQ against an error message.
  return result ? "accepted" : result.error().message();
}

// Opens the headers of `parts` as the download does, from the manifest's two pieces.
ChunkDecoder start_decoding(const ContainerParts& parts) {
  const Bytes file = assemble(parts);
  // The outer header supplies innerHeaderLength, which marks where the sealed inner header ends
  // inside the file.
  const auto outer = parse_outer_header(file);
  if (!outer) throw std::runtime_error(outer.error().message());
  auto header =
      open_inner_header(parts.aes_key(), std::span(file).first(kOuterHeaderBytes),
                        std::span(file).subspan(kOuterHeaderBytes, outer->innerHeaderLength));
  if (!header) throw std::runtime_error(header.error().message());
  // The decoder starts with no frames pushed; callers push frames in index order.
  return ChunkDecoder(std::move(*header), parts.aes_key());
}

using testing_support::SizeCase;

// Crosses the sizes around chunk boundaries with every content kind.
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

  // The streaming path opens the header from the encoder's own pieces rather than from the
  // assembled file.
  const auto header = open_inner_header(key, encoded.outerHeader, encoded.sealedInnerHeader);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(*header, encoded.header);
  ChunkDecoder decoder(*header, key);
  ByteVector joined;
  for (std::size_t i = 0; i < encoded.frames.size(); ++i) {
    const auto chunk = decoder.push_frame(encoded.frames[i]);
    ASSERT_TRUE(chunk) << "chunk " << i << ": " << chunk.error().message();
    // Every chunk is C bytes except the last: an input of 2C + 5 gives C, C and 5, and an empty
    // input gives one frame of 0.
    EXPECT_EQ(chunk->size(), std::min(C, input.size() - i * C));
    joined.insert(joined.end(), chunk->begin(), chunk->end());
  }
  // finish compares the digest of everything pushed with the header's file hash.
  EXPECT_TRUE(decoder.finish_decoder());
  EXPECT_TRUE(joined == input);
}

INSTANTIATE_TEST_SUITE_P(SizesAndContents, DecodeBoundaries,
                         testing::Combine(testing::ValuesIn(testing_support::boundary_sizes(C)),
                                          testing::ValuesIn(testing_support::kAllContents)),
                         testing_support::SizeAndContentName());

// Each region of a valid container changed in turn gives its own error.
TEST(DecodeContainer, EachTamperedRegionGivesItsError) {
  // One base is gzip-compressed and one stored, so the tamper cases reach both decoding paths.
  const TamperBases bases = testing_support::make_tamper_bases();
  ASSERT_EQ(bases.gzip.header.compressionAlg, "gzip");
  ASSERT_EQ(bases.stored.header.compressionAlg, "none");
  for (const TamperCase& c : testing_support::tamper_cases(bases)) {
    SCOPED_TRACE(c.name);
    ContainerParts parts = ContainerParts::of(*c.base);
    // Confirms the base decodes, so any failure below comes from the change alone.
    ASSERT_TRUE(decode_container(assemble(parts), parts.aes_key()))
        << "the untouched parts must decode";
    const Bytes tampered = c.change(parts);
    EXPECT_EQ(error_of(decode_container(tampered, parts.aes_key())), c.expected);
  }
}

TEST(DecodeContainer, WrongKeyFailsOnTheInnerHeader) {
  const EncodedContainer encoded = encode(text_content(100));
  // A wrong key fails at the inner header, the first authenticated piece, before any frame is
  // read.
  const ByteVector wrong(32, 1);
  EXPECT_EQ(error_of(decode_container(build_container_bytes(encoded), *as_aes_key(wrong))),
            "inner header authentication failed");
}

// The name and type come from the content and the sanitiser, never from what the
// header declares.
TEST(DecodeContainer, SafeNameSniffedTypeAndDangerFlag) {
  // The ELF magic followed by a few header bytes, enough for sniffing to see an executable.
  const ByteVector elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  struct Case {
    std::string recorded_name;
    ByteVector content;
    std::string safe_name;
    std::string sniffed;
    bool dangerous;
  };
  // The header name is reported unchanged, while safeName drops path parts such as "../../" and
  // the Windows folders, and also drops the leading dot of ".bashrc". The danger flag comes from
  // an .exe name or from executable content.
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
    // Every case declares text/plain, so the ELF and empty cases show that the sniffed type
    // ignores the declaration.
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
  // 2C + 100 random bytes make three frames; only the last holds 100 bytes.
  const ContainerParts parts = ContainerParts::of(encode(random_content(2 * C + 100, 2)));
  ChunkDecoder decoder = start_decoding(parts);
  // Frames 0 and 1 are the same size, frame 2 is not; both name the expected index.
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[2])), "chunk 0 frame size invalid");
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[1])), "chunk 0 ciphertext hash mismatch");
  ASSERT_TRUE(decoder.push_frame(parts.frames[0]));
  // Finishing after one of three chunks is refused as truncation, yet the decoder stays usable, as
  // the next pushes show.
  EXPECT_EQ(error_of(decoder.finish_decoder()), "truncated .lumra container");
  ASSERT_TRUE(decoder.push_frame(parts.frames[1]));
  ASSERT_TRUE(decoder.push_frame(parts.frames[2]));
  // A fourth frame exceeds the chunk count of 3.
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[2])),
            "bad input: more chunks than chunkCount");
  EXPECT_TRUE(decoder.finish_decoder());
  // Once finished, every call is refused.
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[0])), "bad input: decoder already finished");
  EXPECT_EQ(error_of(decoder.finish_decoder()), "bad input: decoder already finished");
}

TEST(ChunkDecoder, AFailedPushChangesNothing) {
  ContainerParts parts = ContainerParts::of(encode(text_content(2 * C + 5000)));
  {
    ChunkDecoder decoder = start_decoding(parts);
    ASSERT_TRUE(decoder.push_frame(parts.frames[0]));
    Bytes damaged = parts.frames[1];
    // Flipping one bit makes the frame's hash differ from the listed one, so it is refused before
    // decryption.
    damaged[100] ^= 1;
    EXPECT_FALSE(decoder.push_frame(damaged));
    EXPECT_EQ(decoder.chunks_pushed(), 1u);
    // The counters still show one chunk and C bytes.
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
  // Pushing the same bad frame twice shows the refusal is repeatable and leaves no partial state.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of(decoder.push_frame(parts.frames[1])), "chunk 1 decoded size mismatch");
    EXPECT_EQ(decoder.chunks_pushed(), 1u);
    EXPECT_EQ(decoder.bytes_decoded(), C);
  }
}

TEST(ChunkDecoder, FinishIsFinalEvenWhenTheDigestFails) {
  ContainerParts parts = ContainerParts::of(encode(text_content(5000)));
  // The declared file hash is replaced by one the content cannot match.
  parts.header.fileRootHash = std::string(64, '0');
  ChunkDecoder decoder = start_decoding(parts);
  ASSERT_TRUE(decoder.push_frame(parts.frames[0]));
  EXPECT_EQ(error_of(decoder.finish_decoder()), "reassembled file does not match fileRootHash");
  // A failed digest still marks the decoder finished, unlike the truncation case, where finish
  // could be retried.
  EXPECT_TRUE(decoder.finished());
  EXPECT_EQ(error_of(decoder.finish_decoder()), "bad input: decoder already finished");
  EXPECT_EQ(error_of(decoder.push_frame(parts.frames[0])), "bad input: decoder already finished");
}

}  // namespace
}  // namespace lumra::core
