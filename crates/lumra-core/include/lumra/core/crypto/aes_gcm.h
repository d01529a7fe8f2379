#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lumra/core/container/error.h"
#include "lumra/core/result.h"
#include "lumra/core/text/base64.h"

namespace lumra::core {

inline constexpr std::size_t kAesKeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;
// The most plaintext one key and nonce may cover.
inline constexpr std::uint64_t kGcmMaxPlaintextBytes = std::uint64_t{1} << 36;

// The argument of "crypto error: {}" when sealing fails.
inline constexpr std::string_view kGcmEncryptFailedText = "AES-GCM encrypt failed";

using AesKey = std::span<const std::uint8_t, kAesKeyBytes>;
using GcmNonce = std::array<std::uint8_t, kGcmNonceBytes>;
using GcmNonceView = std::span<const std::uint8_t, kGcmNonceBytes>;

// The key view of `bytes`, or none when they are not exactly 32 bytes.
[[nodiscard]] std::optional<AesKey> as_aes_key(std::span<const std::uint8_t> bytes) noexcept;

// AES-256-GCM: ciphertext followed by the 16-byte tag.
[[nodiscard]] Result<Bytes, ContainerError> aes_gcm_seal(AesKey key, GcmNonceView nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> plaintext);

// The same into a caller's buffer of exactly plaintext + 16 bytes, so that a frame can be
// sealed in place behind its own prefix. The plaintext may start where `sealed` starts
// (encryption in place); any other overlap is not allowed.
[[nodiscard]] Result<void, ContainerError> aes_gcm_seal_into(
    AesKey key, GcmNonceView nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> sealed);

// Checks the tag before anything is returned: on failure no decrypted byte leaves.
[[nodiscard]] Result<Bytes, ContainerError> aes_gcm_open(AesKey key, GcmNonceView nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> sealed);

// The same into a caller's buffer of exactly sealed - 16 bytes, so that a decoder can
// write a chunk straight into a whole file's output. On failure the buffer is wiped. The
// buffer may start where `sealed` starts (decryption in place); no other overlap.
[[nodiscard]] Result<void, ContainerError> aes_gcm_open_into(AesKey key, GcmNonceView nonce,
                                                             std::span<const std::uint8_t> aad,
                                                             std::span<const std::uint8_t> sealed,
                                                             std::span<std::uint8_t> plaintext);

}  // namespace lumra::core
