#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/error.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/result.h"
#include "lumra/core/text/base64.h"

namespace lumra::core {

// The chunk index as stored at the start of a frame and bound in as associated data.
[[nodiscard]] std::array<std::uint8_t, kFrameIndexBytes> frame_index_bytes(
    std::uint32_t index) noexcept;

// Index, nonce, then the sealed payload: payload length + 32 bytes.
[[nodiscard]] Result<Bytes, ContainerError> seal_chunk_frame(AesKey key, std::uint32_t index,
                                                             std::span<const std::uint8_t> payload);

// The same into a caller's buffer of exactly payload length + 32 bytes. The payload may
// already sit where its ciphertext goes (16 bytes into `frame`): it is then sealed in
// place, so a compressed chunk is never copied between compression and encryption.
[[nodiscard]] Result<void, ContainerError> seal_chunk_frame_into(
    AesKey key, std::uint32_t index, std::span<const std::uint8_t> payload,
    std::span<std::uint8_t> frame);

}  // namespace lumra::core
