#pragma once

// The fixed values of the .lumra container, version 1.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumra::core {

// Outer header: magic, version, flags, innerHeaderLength (4 bytes), totalEncryptedSize (8 bytes).
inline constexpr std::string_view kContainerMagic = "LUMRA";
inline constexpr std::uint8_t kContainerVersion = 1;
inline constexpr std::size_t kOuterHeaderBytes = 19;
inline constexpr std::size_t kVersionOffset = 5;
inline constexpr std::size_t kFlagsOffset = 6;
inline constexpr std::size_t kInnerHeaderLengthOffset = 7;
inline constexpr std::size_t kTotalEncryptedSizeOffset = 11;
inline constexpr std::uint8_t kFlagGzip = 0x01;

// The sealed inner header is nonce + ciphertext of the JSON + tag.
inline constexpr std::size_t kSealOverheadBytes = 12 + 16;
inline constexpr std::uint64_t kMinInnerHeaderJsonBytes = 2;
inline constexpr std::uint64_t kMaxInnerHeaderJsonBytes = 1'048'548;
inline constexpr std::uint64_t kMinInnerHeaderLength =
    kMinInnerHeaderJsonBytes + kSealOverheadBytes;
inline constexpr std::uint64_t kMaxInnerHeaderLength =
    kMaxInnerHeaderJsonBytes + kSealOverheadBytes;

// Chunks and frames. A frame is index (4) + nonce (12) + ciphertext + tag (16).
inline constexpr std::uint64_t kChunkSize = 1'048'576;
inline constexpr std::uint64_t kMinChunkSize = 1'024;
inline constexpr std::uint64_t kMaxChunkSize = 4'194'304;
inline constexpr std::uint64_t kMaxChunkCount = 4096;
inline constexpr std::uint64_t kMaxInputBytes = kMaxChunkCount * kChunkSize;
inline constexpr std::size_t kFrameIndexBytes = 4;
inline constexpr std::size_t kFramePrefixBytes = kFrameIndexBytes + 12;
inline constexpr std::size_t kFrameOverheadBytes = kFramePrefixBytes + 16;
// A gzip frame may exceed its chunk by this much; the payload cap keeps the encoder's
// frames within chunk size + slack.
inline constexpr std::uint64_t kGzipFrameSlack = 65'536;
inline constexpr std::uint64_t kMaxGzipPayloadBytes =
    kChunkSize + kGzipFrameSlack - kFrameOverheadBytes;
inline constexpr std::uint64_t kMinTotalEncryptedSize = kFrameOverheadBytes;
inline constexpr std::uint64_t kMaxTotalEncryptedSize =
    kMaxChunkCount * (kMaxChunkSize + kGzipFrameSlack);

// Compression: decided once on chunk 0, kept when gzip saves more than 3 %.
inline constexpr double kCompressionThreshold = 0.97;
inline constexpr int kGzipLevel = 6;
inline constexpr std::array<std::uint8_t, 10> kGzipHeader = {0x1F, 0x8B, 0x08, 0x00, 0x00,
                                                             0x00, 0x00, 0x00, 0x00, 0xFF};
inline constexpr std::string_view kCompressionGzip = "gzip";
inline constexpr std::string_view kCompressionNone = "none";

// HKDF info labels of the two nonce kinds. They are part of the file format: a container
// sealed under other labels cannot be opened.
inline constexpr std::string_view kHeaderNonceLabel = "lumra-v1 inner header iv";
inline constexpr std::string_view kChunkNonceLabel = "lumra-v1 chunk iv";
static_assert(kHeaderNonceLabel.size() == 24);
static_assert(kChunkNonceLabel.size() == 17);

static_assert(kMaxGzipPayloadBytes == 1'114'080);
static_assert(kMaxTotalEncryptedSize == 17'448'304'640);
static_assert(kMinInnerHeaderLength == 30 && kMaxInnerHeaderLength == 1'048'576);

}  // namespace lumra::core
