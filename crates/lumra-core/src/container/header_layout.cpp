/*
 * Predicts a sealed inner header's length before any frame is sealed. It builds a header with
 * placeholder digests, writes it to JSON and adds the sealing overhead. The stored variant gives
 * every frame its real size, so the result is exact. The gzip variant gives every frame the bare
 * overhead, so the result is a lower bound.
 */
#include "header_layout.h"

#include <string>

#include "inner_header_sizes.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/sha256.h"

namespace lumra::core {

namespace {

// The header of a container of `file_size` bytes with placeholder digests and the frame
// sizes `frame_size` gives, written out and measured.
template <typename FrameSize>
std::uint64_t sealed_header_length(std::string_view name, std::string_view mime,
                                   std::uint64_t file_size, std::string_view compression,
                                   FrameSize frame_size) {
  InnerHeader header;
  header.originalFilename = std::string(name);
  header.originalMime = std::string(mime);
  header.originalSize = file_size;
  header.chunkSize = kChunkSize;
  header.chunkCount = chunk_count_for_size(file_size);
  header.compressionAlg = std::string(compression);
  // A placeholder digest is 64 '0' characters, the same length as any real lowercase hex SHA-256,
  // so the written length does not depend on the digests' values.
  header.ciphertextHashList.assign(header.chunkCount, std::string(2 * kSha256Bytes, '0'));
  header.fileRootHash = std::string(2 * kSha256Bytes, '0');
  for (std::uint64_t i = 0; i < header.chunkCount; ++i) {
    header.chunkFrameSizes.push_back(frame_size(header, i));
    // compressedSize sums the payload lengths, each frame size less its overhead; in the gzip
    // bound every frame is overhead only, so it stays 0 and prints as one digit.
    header.compressedSize += header.chunkFrameSizes.back() - kFrameOverheadBytes;
  }
  return write_inner_header_json(header).size() + kSealOverheadBytes;
}

}  // namespace

std::uint64_t stored_sealed_header_length(std::string_view name, std::string_view mime,
                                          std::uint64_t file_size) {
  return sealed_header_length(name, mime, file_size, kCompressionNone,
                              [](const InnerHeader& header, std::uint64_t index) {
                                return chunk_plaintext_size(header, index) + kFrameOverheadBytes;
                              });
}

// Numbers are written in decimal, so no longer frame takes fewer digits than the shortest.
std::uint64_t shortest_gzip_sealed_header_length(std::string_view name, std::string_view mime,
                                                 std::uint64_t file_size) {
  return sealed_header_length(
      name, mime, file_size, kCompressionGzip,
      [](const InnerHeader&, std::uint64_t) { return kFrameOverheadBytes; });
}

}  // namespace lumra::core
