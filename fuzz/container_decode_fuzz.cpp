// Whole containers under the seed key, opened by decode_container and, piece by piece, by
// the streaming form: the two must agree on the plaintext or on the first fault.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "container_fuzz_key.h"
#include "lumra/core/container/decoder.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/container/outer_header.h"

namespace {

using namespace lumra::core;
using lumra::Result;
using lumra::unexpected;
using lumra::fuzz::container_key;

// The streaming form over a container whose lengths add up: the joined plaintext, or the
// first fault.
Result<Bytes, ContainerError> stream(std::span<const std::uint8_t> file, const OuterHeader& outer) {
  auto header = open_inner_header(container_key(), file.first(kOuterHeaderBytes),
                                  file.subspan(kOuterHeaderBytes, outer.innerHeaderLength));
  if (!header) return unexpected(std::move(header.error()));
  ChunkDecoder decoder(std::move(*header), container_key());
  Bytes joined;
  std::size_t at = kOuterHeaderBytes + outer.innerHeaderLength;
  for (const std::uint64_t frame_size : decoder.header().chunkFrameSizes) {
    auto chunk = decoder.push_frame(file.subspan(at, frame_size));
    if (!chunk) return unexpected(std::move(chunk.error()));
    joined.insert(joined.end(), chunk->begin(), chunk->end());
    at += frame_size;
  }
  if (auto ok = decoder.finish_decoder(); !ok) return unexpected(std::move(ok.error()));
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto decoded = decode_container(file, container_key());
  if (decoded && decoded->plaintext.size() != decoded->header.originalSize) __builtin_trap();

  const auto outer = parse_outer_header(file);
  if (!outer || size != kOuterHeaderBytes + outer->innerHeaderLength + outer->totalEncryptedSize)
    return 0;
  const auto streamed = stream(file, *outer);
  if (decoded.has_value() != streamed.has_value()) __builtin_trap();
  if (decoded && decoded->plaintext != *streamed) __builtin_trap();
  if (!decoded && decoded.error() != streamed.error()) __builtin_trap();
  return 0;
}
