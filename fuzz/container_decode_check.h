#pragma once

// The oracle shared by the container decode targets: a container under the seed key is
// opened whole by decode_container and, piece by piece, by the streaming form; the two
// must agree on the plaintext or on the first fault.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "container_fuzz_key.h"
#include "lumra/core/container/decoder.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/container/outer_header.h"

namespace lumra::fuzz {

// The streaming form over a container whose lengths add up: the joined plaintext, or the
// first fault.
inline Result<core::Bytes, core::ContainerError> decode_streaming(
    std::span<const std::uint8_t> file, const core::OuterHeader& outer) {
  auto header =
      core::open_inner_header(container_key(), file.first(core::kOuterHeaderBytes),
                              file.subspan(core::kOuterHeaderBytes, outer.innerHeaderLength));
  if (!header) return unexpected(std::move(header.error()));
  core::ChunkDecoder decoder(std::move(*header), container_key());
  core::Bytes joined;
  std::size_t at = core::kOuterHeaderBytes + outer.innerHeaderLength;
  for (const std::uint64_t frame_size : decoder.header().chunkFrameSizes) {
    auto chunk = decoder.push_frame(file.subspan(at, frame_size));
    if (!chunk) return unexpected(std::move(chunk.error()));
    joined.insert(joined.end(), chunk->begin(), chunk->end());
    at += frame_size;
  }
  if (auto ok = decoder.finish_decoder(); !ok) return unexpected(std::move(ok.error()));
  return joined;
}

// decode_container's answer for `file`, after trapping on any disagreement with the
// streaming form or on a plaintext that is not originalSize bytes long.
inline Result<core::DecodedFile, core::ContainerError> decode_both_ways(
    std::span<const std::uint8_t> file) {
  auto decoded = core::decode_container(file, container_key());
  if (decoded && decoded->plaintext.size() != decoded->header.originalSize) __builtin_trap();

  const auto outer = core::parse_outer_header(file);
  if (!outer || file.size() != core::kOuterHeaderBytes + outer->innerHeaderLength +
                                   outer->totalEncryptedSize) {
    return decoded;
  }
  const auto streamed = decode_streaming(file, *outer);
  if (decoded.has_value() != streamed.has_value()) __builtin_trap();
  if (decoded && decoded->plaintext != *streamed) __builtin_trap();
  if (!decoded && decoded.error() != streamed.error()) __builtin_trap();
  return decoded;
}

}  // namespace lumra::fuzz
