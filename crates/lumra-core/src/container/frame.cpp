#include "lumra/core/container/frame.h"

#include <algorithm>

#include "big_endian.h"
#include "lumra/core/container/nonce.h"

namespace lumra::core {

std::array<std::uint8_t, kFrameIndexBytes> frame_index_bytes(std::uint32_t index) noexcept {
  std::array<std::uint8_t, kFrameIndexBytes> bytes{};
  store_big_endian<kFrameIndexBytes>(index, bytes.data());
  return bytes;
}

Result<Bytes, ContainerError> seal_chunk_frame(AesKey key, std::uint32_t index,
                                               std::span<const std::uint8_t> payload) {
  const auto index_bytes = frame_index_bytes(index);
  const GcmNonce nonce = derive_chunk_nonce(key, index);
  if (payload.size() > kGcmMaxPlaintextBytes) {
    return unexpected(ContainerError::with_text(ContainerError::Kind::Crypto,
                                                std::string(kGcmEncryptFailedText)));
  }
  // Sealed in place behind the prefix, so the payload is never copied twice.
  Bytes frame(payload.size() + kFrameOverheadBytes);
  std::copy(index_bytes.begin(), index_bytes.end(), frame.begin());
  std::copy(nonce.begin(), nonce.end(), frame.begin() + kFrameIndexBytes);
  auto sealed = std::span(frame).subspan(kFramePrefixBytes);
  return aes_gcm_seal_into(key, nonce, index_bytes, payload, sealed).map([&] {
    return std::move(frame);
  });
}

}  // namespace lumra::core
