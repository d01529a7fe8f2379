#pragma once

// Opening one frame of a container whose inner header passed open_inner_header, in the
// decoder's order of checks, split where the caller's buffers come in: the streaming
// decoder, the whole-file decoder and the file engine share these steps. Private to the
// core.

#include <cstdint>
#include <span>

#include "lumra/core/container/error.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/result.h"

namespace lumra::core {

// Frame size, digest, stored index and stored nonce: everything judged before any
// decryption, with `digest` the frame's SHA-256, taken as it arrived. Answers the chunk's
// nonce.
[[nodiscard]] Result<GcmNonce, ContainerError> check_frame(const InnerHeader& header, AesKey key,
                                                           std::uint32_t index,
                                                           std::span<const std::uint8_t> frame,
                                                           const Sha256Digest& digest);

// The same, digesting the frame first.
[[nodiscard]] Result<GcmNonce, ContainerError> check_frame(const InnerHeader& header, AesKey key,
                                                           std::uint32_t index,
                                                           std::span<const std::uint8_t> frame);

// Decrypts a frame that passed check_frame and, for gzip, inflates its payload, writing
// the chunk into `out` of exactly chunk_plaintext_size bytes; nothing in `out` is kept
// unless the tag held. `payload` is room for a gzip frame's decrypted payload (frame size
// - 32 bytes), and may be the frame's own bytes from offset 16; stored frames decrypt
// straight into `out` (which may equally be those bytes) and need no room.
[[nodiscard]] Result<void, ContainerError> open_checked_frame(const InnerHeader& header, AesKey key,
                                                              std::uint32_t index,
                                                              const GcmNonce& nonce,
                                                              std::span<const std::uint8_t> frame,
                                                              std::span<std::uint8_t> payload,
                                                              std::span<std::uint8_t> out);

}  // namespace lumra::core
