#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lumra::core {

// The fixed faults behind "invalid header: {}".
enum class HeaderFault : std::uint8_t {
  InnerHeaderLength,
  TotalEncryptedSize,
  InnerHeaderLengthMismatch,
  InvalidJson,
  FilenameTooLong,
  InvalidMime,
  UnknownCompressionAlg,
  FlagsDisagree,
  InvalidChunkSize,
  InvalidHashList,
  InvalidRootHash,
  InvalidFrameSizes,
  CompressedSizeMismatch,
  UncompressedSizeMismatch,
  UncompressedFrameSizeMismatch,
  FrameSizesSum,
  DecodedSizeMismatch,
  BadOuterBase64,
  BadInnerBase64,
};

[[nodiscard]] std::string_view header_fault_text(HeaderFault fault) noexcept;

// The one error of the container code and of the box transfers. `message()` is the text
// users see; transfer commands pass it on unchanged or behind a fixed prefix.
struct ContainerError {
  enum class Kind : std::uint8_t {
    KeyLength,
    BadInput,
    Truncated,
    TrailingBytes,
    BadMagic,
    UnsupportedVersion,
    ReservedFlags,
    InvalidHeader,
    ChunkCount,
    InnerHeaderAuth,
    FrameSize,
    IndexMismatch,
    NonceMismatch,
    HashMismatch,
    ChunkAuth,
    DecompressionLimit,
    DecompressionFailed,
    DecodedSizeMismatch,
    RootHashMismatch,
    FileTooLarge,
    AuthFailed,
    Crypto,
    Network,
    ChunkGone,
    Io,
  };

  Kind kind;
  std::uint32_t number = 0;  // the chunk index, or the version byte
  std::string text;          // the argument of the text variants

  [[nodiscard]] static ContainerError plain(Kind kind) { return {kind, 0, {}}; }
  [[nodiscard]] static ContainerError chunk(Kind kind, std::uint32_t index) {
    return {kind, index, {}};
  }
  [[nodiscard]] static ContainerError with_text(Kind kind, std::string text) {
    return {kind, 0, std::move(text)};
  }
  [[nodiscard]] static ContainerError unsupported_version(std::uint8_t version) {
    return {Kind::UnsupportedVersion, version, {}};
  }
  [[nodiscard]] static ContainerError invalid_header(HeaderFault fault) {
    return with_text(Kind::InvalidHeader, std::string(header_fault_text(fault)));
  }
  // An operating-system error: its description and " (os error N)".
  [[nodiscard]] static ContainerError os_error(int error_number);

  [[nodiscard]] std::string message() const;

  bool operator==(const ContainerError&) const = default;
};

}  // namespace lumra::core
