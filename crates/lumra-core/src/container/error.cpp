/*
 * Supplies the fixed English texts for container errors. header_fault_text maps each HeaderFault
 * to a short phrase, and ContainerError::message builds a full sentence from kind plus the error's
 * number or text field. os_error makes an Io error whose text comes from os_error_text for the
 * given error number. Kinds that concern one chunk put that chunk's number in the message, and
 * kinds that carry detail append text.
 */
#include "lumra/core/container/error.h"

#include "lumra/core/text/os_error.h"

namespace lumra::core {

// Returns views of string literals, so the result stays valid indefinitely; a value outside the
// enumerators gives an empty view.
std::string_view header_fault_text(HeaderFault fault) noexcept {
  switch (fault) {
    case HeaderFault::InnerHeaderLength: return "invalid innerHeaderLength";
    case HeaderFault::TotalEncryptedSize: return "invalid totalEncryptedSize";
    case HeaderFault::InnerHeaderLengthMismatch: return "innerHeader length mismatch";
    case HeaderFault::InvalidJson: return "inner header invalid JSON";
    case HeaderFault::FilenameTooLong: return "originalFilename > 255 bytes";
    case HeaderFault::InvalidMime: return "invalid originalMime";
    case HeaderFault::UnknownCompressionAlg: return "unknown compressionAlg";
    case HeaderFault::FlagsDisagree: return "outer flags disagree with compressionAlg";
    case HeaderFault::InvalidChunkSize: return "invalid chunkSize";
    case HeaderFault::InvalidHashList: return "invalid ciphertextHashList";
    case HeaderFault::InvalidRootHash: return "invalid fileRootHash";
    case HeaderFault::InvalidFrameSizes: return "invalid chunkFrameSizes";
    case HeaderFault::CompressedSizeMismatch: return "compressedSize mismatch";
    case HeaderFault::UncompressedSizeMismatch:
      return "uncompressed compressedSize != originalSize";
    case HeaderFault::UncompressedFrameSizeMismatch: return "uncompressed frame size mismatch";
    case HeaderFault::FrameSizesSum: return "frame sizes do not sum to totalEncryptedSize";
    case HeaderFault::DecodedSizeMismatch: return "decoded size != originalSize";
    case HeaderFault::BadOuterBase64: return "bad outer base64";
    case HeaderFault::BadInnerBase64: return "bad inner base64";
  }
  return {};
}

// The number is turned into text here, and the error keeps only that text under Kind::Io.
ContainerError ContainerError::os_error(int error_number) {
  return with_text(Kind::Io, os_error_text(error_number));
}

std::string ContainerError::message() const {
  // Converted up front even for kinds that do not use number.
  const std::string index = std::to_string(number);
  switch (kind) {
    case Kind::KeyLength: return "fileKey must be exactly 32 bytes";
    case Kind::BadInput: return "bad input: " + text;
    case Kind::Truncated: return "truncated .lumra container";
    case Kind::TrailingBytes: return "trailing bytes after last chunk";
    case Kind::BadMagic: return "invalid .lumra magic";
    // Here number holds the container's version, not a chunk index.
    case Kind::UnsupportedVersion: return "unsupported .lumra version: " + index;
    case Kind::ReservedFlags: return "reserved outer header flags must be zero";
    case Kind::InvalidHeader: return "invalid header: " + text;
    case Kind::ChunkCount: return "chunk count out of range or inconsistent";
    case Kind::InnerHeaderAuth: return "inner header authentication failed";
    // For example number 3 gives "chunk 3 frame size invalid".
    case Kind::FrameSize: return "chunk " + index + " frame size invalid";
    case Kind::IndexMismatch: return "chunk " + index + " index mismatch";
    case Kind::NonceMismatch: return "chunk " + index + " nonce mismatch";
    case Kind::HashMismatch: return "chunk " + index + " ciphertext hash mismatch";
    case Kind::ChunkAuth: return "chunk " + index + " AES-GCM authentication failed";
    case Kind::DecompressionLimit: return "decompression exceeded safety limit (zip bomb?)";
    case Kind::DecompressionFailed: return "decompression failed: " + text;
    case Kind::DecodedSizeMismatch: return "chunk " + index + " decoded size mismatch";
    case Kind::RootHashMismatch: return "reassembled file does not match fileRootHash";
    case Kind::FileTooLarge: return "file too large: " + text;
    case Kind::AuthFailed: return "AES-GCM authentication failed";
    case Kind::Crypto: return "crypto error: " + text;
    case Kind::Network: return "network error: " + text;
    case Kind::ChunkGone: return "chunk " + index + " corrupted on server (410)";
    case Kind::Io: return "I/O error: " + text;
  }
  // Reached only for a kind outside the listed enumerators, which gives an empty message.
  return {};
}

}  // namespace lumra::core
