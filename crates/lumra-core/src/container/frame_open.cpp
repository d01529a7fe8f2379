#include "frame_open.h"

#include <algorithm>

#include "big_endian.h"
#include "inner_header_sizes.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/container/gunzip.h"
#include "lumra/core/container/nonce.h"
#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/crypto/sha256.h"

namespace lumra::core {
namespace {

using Kind = ContainerError::Kind;

}  // namespace

// Cheap size checks and the digest come before any decryption; nonces and indexes are
// public, so they are compared plainly.
Result<GcmNonce, ContainerError> check_frame(const InnerHeader& header, AesKey key,
                                             std::uint32_t index,
                                             std::span<const std::uint8_t> frame) {
  return check_frame(header, key, index, frame, sha256(frame));
}

Result<GcmNonce, ContainerError> check_frame(const InnerHeader& header, AesKey key,
                                             std::uint32_t index,
                                             std::span<const std::uint8_t> frame,
                                             const Sha256Digest& digest) {
  if (frame.size() < kFrameOverheadBytes || frame.size() > frame_cap(header) ||
      frame.size() != header.chunkFrameSizes[index]) {
    return unexpected(ContainerError::chunk(Kind::FrameSize, index));
  }
  if (!constant_time_equal(hex_lower_32(digest), header.ciphertextHashList[index])) {
    return unexpected(ContainerError::chunk(Kind::HashMismatch, index));
  }
  if (load_big_endian<kFrameIndexBytes>(frame.data()) != index) {
    return unexpected(ContainerError::chunk(Kind::IndexMismatch, index));
  }
  const GcmNonce nonce = derive_chunk_nonce(key, index);
  if (!std::equal(nonce.begin(), nonce.end(), frame.begin() + kFrameIndexBytes)) {
    return unexpected(ContainerError::chunk(Kind::NonceMismatch, index));
  }
  return nonce;
}

// Decryption before decompression; a payload that inflates past the chunk's size stops
// at that size.
Result<void, ContainerError> open_checked_frame(const InnerHeader& header, AesKey key,
                                                std::uint32_t index, const GcmNonce& nonce,
                                                std::span<const std::uint8_t> frame,
                                                std::span<std::uint8_t> payload,
                                                std::span<std::uint8_t> out) {
  const auto index_bytes = frame.first(kFrameIndexBytes);
  const auto sealed = frame.subspan(kFramePrefixBytes);
  const std::size_t payload_length = sealed.size() - kGcmTagBytes;
  const auto auth_failed = [&] {
    return unexpected(ContainerError::chunk(Kind::ChunkAuth, index));
  };
  const auto size_mismatch = [&] {
    return unexpected(ContainerError::chunk(Kind::DecodedSizeMismatch, index));
  };

  if (header.compressionAlg == kCompressionGzip) {
    const auto room = payload.first(payload_length);
    if (!aes_gcm_open_into(key, nonce, index_bytes, sealed, room)) return auth_failed();
    // out.size() is the chunk's size, never above the chunk size: the bound of
    // min(expected, 2 × chunkSize) is the expected size itself.
    auto inflated = gunzip_bounded_into(room, out);
    if (!inflated) return unexpected(std::move(inflated.error()));
    if (*inflated != out.size()) return size_mismatch();
    return {};
  }
  // A header that passed its checks lists every stored frame at its chunk's size + 32.
  if (payload_length != out.size()) return size_mismatch();
  if (!aes_gcm_open_into(key, nonce, index_bytes, sealed, out)) return auth_failed();
  return {};
}

}  // namespace lumra::core
