/*
 * Seals one chunk into a frame laid out as the big-endian chunk index, then the nonce derived from
 * key and index, then the AES-GCM ciphertext and tag. seal_chunk_frame allocates a frame of
 * payload size plus overhead and hands it to seal_chunk_frame_into, which writes into a caller's
 * buffer of exactly that length.
 */
#include "lumra/core/container/frame.h"

#include <algorithm>

#include "big_endian.h"
#include "lumra/core/container/nonce.h"

namespace lumra::core {
namespace {

ContainerError seal_failed() {
  return ContainerError::with_text(ContainerError::Kind::Crypto,
                                   std::string(kGcmEncryptFailedText));
}

}  // namespace

std::array<std::uint8_t, kFrameIndexBytes> frame_index_bytes(std::uint32_t index) noexcept {
  std::array<std::uint8_t, kFrameIndexBytes> bytes{};
  store_big_endian<kFrameIndexBytes>(index, bytes.data());
  return bytes;
}

Result<void, ContainerError> seal_chunk_frame_into(AesKey key, std::uint32_t index,
                                                   std::span<const std::uint8_t> payload,
                                                   std::span<std::uint8_t> frame) {
  // An oversized payload and a frame buffer of the wrong length both return the same encryption
  // failure, before anything is written.
  if (payload.size() > kGcmMaxPlaintextBytes ||
      frame.size() != payload.size() + kFrameOverheadBytes) {
    return unexpected(seal_failed());
  }
  const auto index_bytes = frame_index_bytes(index);
  const GcmNonce nonce = derive_chunk_nonce(key, index);
  std::copy(index_bytes.begin(), index_bytes.end(), frame.begin());
  std::copy(nonce.begin(), nonce.end(), frame.begin() + kFrameIndexBytes);
  // The index bytes are the associated data, so altering the stored index breaks the tag;
  // ciphertext and tag land after the index-and-nonce prefix.
  return aes_gcm_seal_into(key, nonce, index_bytes, payload, frame.subspan(kFramePrefixBytes));
}

Result<Bytes, ContainerError> seal_chunk_frame(AesKey key, std::uint32_t index,
                                               std::span<const std::uint8_t> payload) {
  if (payload.size() > kGcmMaxPlaintextBytes) return unexpected(seal_failed());
  // Sealed in place behind the prefix, so the payload is never copied twice.
  Bytes frame(payload.size() + kFrameOverheadBytes);
  return seal_chunk_frame_into(key, index, payload, frame).map([&] { return std::move(frame); });
}

}  // namespace lumra::core
