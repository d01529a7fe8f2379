#include "header_layout.h"

#include <string>

#include "inner_header_sizes.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/sha256.h"

namespace lumra::core {

// The header of such a container with placeholder digests, written out and measured.
std::uint64_t stored_sealed_header_length(std::string_view name, std::string_view mime,
                                          std::uint64_t file_size) {
  InnerHeader header;
  header.originalFilename = std::string(name);
  header.originalMime = std::string(mime);
  header.originalSize = file_size;
  header.compressedSize = file_size;
  header.chunkSize = kChunkSize;
  header.chunkCount = chunk_count_for_size(file_size);
  header.compressionAlg = std::string(kCompressionNone);
  header.ciphertextHashList.assign(header.chunkCount, std::string(2 * kSha256Bytes, '0'));
  header.fileRootHash = std::string(2 * kSha256Bytes, '0');
  for (std::uint64_t i = 0; i < header.chunkCount; ++i) {
    header.chunkFrameSizes.push_back(chunk_plaintext_size(header, i) + kFrameOverheadBytes);
  }
  return write_inner_header_json(header).size() + kSealOverheadBytes;
}

}  // namespace lumra::core
