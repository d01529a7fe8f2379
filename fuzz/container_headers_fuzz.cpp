// The two container headers. The input is read three ways: as an outer header; as the
// outer header and sealed inner header of a container under the seed key; and, behind a
// flags byte and an 8-byte big-endian totalEncryptedSize, as inner-header JSON that is
// sealed here, so that the reader and every field rule see any text. A header that opens
// must survive writing and reading again unchanged, and must satisfy what ChunkDecoder
// relies on.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string_view>

#include "container_fuzz_key.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/container/outer_header.h"
#include "sealed_parts_input.h"

namespace {

using namespace lumra::core;
using lumra::Result;
using lumra::fuzz::container_key;
using lumra::fuzz::seal_headers;
using lumra::fuzz::SealedHeaderPair;

constexpr std::size_t kPrefixBytes = 9;

// Seals `json` behind an outer header with the given flag and total, then opens it.
Result<InnerHeader, ContainerError> seal_and_open(std::string_view json, bool gzip,
                                                  std::uint64_t total) {
  return seal_headers(json, gzip, total).and_then([](const SealedHeaderPair& headers) {
    return open_inner_header(container_key(), headers.outer, headers.sealed);
  });
}

void check_accepted(const InnerHeader& header, bool gzip, std::uint64_t total) {
  const std::uint64_t frames_total = std::accumulate(
      header.chunkFrameSizes.begin(), header.chunkFrameSizes.end(), std::uint64_t{0});
  const bool consistent =
      header.chunkCount >= 1 && header.chunkCount <= kMaxChunkCount &&
      header.ciphertextHashList.size() == header.chunkCount &&
      header.chunkFrameSizes.size() == header.chunkCount && frames_total == total &&
      header.compressedSize + kFrameOverheadBytes * header.chunkCount == frames_total &&
      (header.compressionAlg == kCompressionGzip) == gzip;
  if (!consistent) __builtin_trap();
  const auto again = seal_and_open(write_inner_header_json(header), gzip, total);
  if (!again || *again != header) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)parse_outer_header(input);
  if (size >= kOuterHeaderBytes) {
    (void)open_inner_header(container_key(), input.first(kOuterHeaderBytes),
                            input.subspan(kOuterHeaderBytes));
  }

  if (size < kPrefixBytes) return 0;
  const bool gzip = (data[0] & 1) != 0;
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < kPrefixBytes; ++i) total = (total << 8) | data[i];
  const std::string_view json(reinterpret_cast<const char*>(data + kPrefixBytes),
                              size - kPrefixBytes);
  const auto header = seal_and_open(json, gzip, total);
  if (header) check_accepted(*header, gzip, total);
  return 0;
}
