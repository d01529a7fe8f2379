#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/container/frame.h"
#include "lumra/core/container/gzip.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/crypto/sha256.h"

namespace lumra::testing_support {

// A container held as its parts, so that a test can change any of them and still seal
// the inner header under the container's own key: what a forger holding the key could
// make, and what the decoder must judge by its rules alone.
struct ContainerParts {
  core::SecretBytes key;
  core::InnerHeader header;
  std::vector<core::Bytes> frames;

  static ContainerParts of(const core::EncodedContainer& encoded) {
    return {encoded.fileKey.copy(), encoded.header, encoded.frames};
  }

  [[nodiscard]] core::AesKey aes_key() const {
    return core::AesKey(key.span().data(), core::kAesKeyBytes);
  }
  [[nodiscard]] bool gzip() const { return header.compressionAlg == core::kCompressionGzip; }

  // Frame `index` changed by hand: the header lists its new digest and size again.
  void relist_frame(std::size_t index) {
    header.compressedSize -= header.chunkFrameSizes[index] - core::kFrameOverheadBytes;
    header.ciphertextHashList[index] = core::sha256_hex(frames[index]);
    header.chunkFrameSizes[index] = frames[index].size();
    header.compressedSize += frames[index].size() - core::kFrameOverheadBytes;
  }

  // Frame `index` sealed again around another payload, properly listed.
  void reseal_payload(std::size_t index, std::span<const std::uint8_t> payload) {
    auto frame = core::seal_chunk_frame(aes_key(), static_cast<std::uint32_t>(index), payload);
    if (!frame) throw std::runtime_error(frame.error().message());
    frames[index] = std::move(*frame);
    relist_frame(index);
  }

  [[nodiscard]] std::uint64_t frames_total() const {
    return std::accumulate(frames.begin(), frames.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const core::Bytes& f) { return sum + f.size(); });
  }
};

// The outer header and the sealed inner header around any JSON text.
struct SealedHeaderPair {
  core::OuterHeaderBytes outer{};
  core::Bytes sealed;
};

inline SealedHeaderPair seal_header_json(core::AesKey key, std::string_view json, bool gzip,
                                         std::uint64_t total_encrypted_size) {
  auto outer =
      core::build_outer_header(gzip, json.size() + core::kSealOverheadBytes, total_encrypted_size);
  if (!outer) throw std::runtime_error(outer.error().message());
  auto sealed = core::seal_inner_header_json(key, *outer, json);
  if (!sealed) throw std::runtime_error(sealed.error().message());
  return {*outer, std::move(*sealed)};
}

// `content` sealed in chunks of `chunk_size` under a fresh key: what the encoder never
// makes (it writes 1 MiB chunks) but readers accept, up to 4 MiB chunks whose gzip
// members, of random content, come near the largest frame the format allows.
inline ContainerParts seal_in_chunks_of(std::span<const std::uint8_t> content,
                                        std::uint64_t chunk_size, bool gzip) {
  ContainerParts parts{core::SecretBytes(core::random_bytes(core::kAesKeyBytes)), {}, {}};
  core::InnerHeader& header = parts.header;
  header.originalFilename = "chunks.bin";
  header.originalMime = "application/octet-stream";
  header.originalSize = content.size();
  header.chunkSize = chunk_size;
  header.chunkCount = core::chunk_count_for_size(content.size(), chunk_size);
  header.compressionAlg = std::string(gzip ? core::kCompressionGzip : core::kCompressionNone);
  header.fileRootHash = core::sha256_hex(content);
  for (std::uint64_t index = 0; index < header.chunkCount; ++index) {
    const auto chunk = content.subspan(index * chunk_size,
                                       std::min(chunk_size, content.size() - index * chunk_size));
    core::Bytes payload(chunk.begin(), chunk.end());
    if (gzip) {
      auto member = core::gzip_compress(chunk);
      if (!member) throw std::runtime_error(member.error().message());
      payload = std::move(*member);
    }
    auto frame =
        core::seal_chunk_frame(parts.aes_key(), static_cast<std::uint32_t>(index), payload);
    if (!frame) throw std::runtime_error(frame.error().message());
    header.compressedSize += payload.size();
    header.ciphertextHashList.push_back(core::sha256_hex(*frame));
    header.chunkFrameSizes.push_back(frame->size());
    parts.frames.push_back(std::move(*frame));
  }
  return parts;
}

// Outer header, sealed inner header and frames laid out as a file.
inline core::Bytes assemble(const ContainerParts& parts) {
  const SealedHeaderPair headers =
      seal_header_json(parts.aes_key(), core::write_inner_header_json(parts.header), parts.gzip(),
                       parts.frames_total());
  core::Bytes out(headers.outer.begin(), headers.outer.end());
  out.insert(out.end(), headers.sealed.begin(), headers.sealed.end());
  for (const core::Bytes& frame : parts.frames) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace lumra::testing_support
