#pragma once

// Size relations of a validated inner header, shared by its checks and the frame
// decoder; private to src/container.

#include <cstdint>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/inner_header.h"

namespace lumra::core {

// The longest frame the header's chunk size and compression allow.
[[nodiscard]] inline std::uint64_t frame_cap(const InnerHeader& header) noexcept {
  return header.chunkSize +
         (header.compressionAlg == kCompressionGzip ? kGzipFrameSlack : kFrameOverheadBytes);
}

// The plaintext length of chunk `index`: a whole chunk but for the last. Needs a chunk
// count that agrees with originalSize and chunkSize.
[[nodiscard]] inline std::uint64_t chunk_plaintext_size(const InnerHeader& header,
                                                        std::uint64_t index) noexcept {
  if (index + 1 < header.chunkCount) return header.chunkSize;
  return header.originalSize - header.chunkSize * (header.chunkCount - 1);
}

}  // namespace lumra::core
