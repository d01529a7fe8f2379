/*
 * Decrypts and validates a container's inner header. open_inner_header parses the outer header and
 * checks the sealed length. It compares the stored nonce with the key's derived header nonce, then
 * opens the AES-GCM seal with the outer bytes as associated data. It reads the JSON through a
 * fixed schema and runs check_fields against the outer header. Each stage stops at its first
 * fault, so later checks rely on earlier ones having held.
 */
#include "lumra/core/container/inner_header_reader.h"

#include <algorithm>
#include <numeric>

#include "inner_header_sizes.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/container/nonce.h"
#include "lumra/core/container/outer_header.h"
#include "lumra/core/json/record.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/byte_view.h"

namespace lumra::core {
namespace {

using Kind = ContainerError::Kind;

constexpr std::size_t kDigestHexChars = 64;
constexpr std::size_t kMaxMimeBytes = 127;

// These key names match those write_inner_header_json writes.
constexpr json::Field<InnerHeader> kInnerHeaderFields[] = {
    json::field<&InnerHeader::originalFilename>("originalFilename"),
    json::field<&InnerHeader::originalMime>("originalMime"),
    json::field<&InnerHeader::originalSize>("originalSize"),
    json::field<&InnerHeader::compressedSize>("compressedSize"),
    json::field<&InnerHeader::chunkSize>("chunkSize"),
    json::field<&InnerHeader::chunkCount>("chunkCount"),
    json::field<&InnerHeader::compressionAlg>("compressionAlg"),
    json::field<&InnerHeader::ciphertextHashList>("ciphertextHashList"),
    json::field<&InnerHeader::fileRootHash>("fileRootHash"),
    json::field<&InnerHeader::chunkFrameSizes>("chunkFrameSizes"),
};
constexpr json::RecordSchema<InnerHeader> kInnerHeaderSchema{"InnerHeader", kInnerHeaderFields,
                                                             json::PositionalLength::EveryField};

bool is_lower_hex_digest(std::string_view text) noexcept {
  return text.size() == kDigestHexChars && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Every frame but the last must be a full chunk plus overhead, and the last must be the final
// chunk's size plus overhead; sizes.end() - 1 and back() are valid only because check_fields has
// already tied the list's length to a chunkCount of at least 1.
bool uncompressed_frames_fit(const InnerHeader& header) noexcept {
  const auto& sizes = header.chunkFrameSizes;
  const std::uint64_t full_frame = header.chunkSize + kFrameOverheadBytes;
  return std::all_of(sizes.begin(), sizes.end() - 1,
                     [&](std::uint64_t size) { return size == full_frame; }) &&
         sizes.back() == chunk_plaintext_size(header, header.chunkCount - 1) + kFrameOverheadBytes;
}

// The field rules, in the order that decides which fault a header with several reports.
Result<void, ContainerError> check_fields(const InnerHeader& header, const OuterHeader& outer) {
  const auto fault = [](HeaderFault f) { return unexpected(ContainerError::invalid_header(f)); };
  if (header.originalFilename.size() > kMaxFileNameBytes)
    return fault(HeaderFault::FilenameTooLong);
  if (header.originalMime.size() > kMaxMimeBytes) return fault(HeaderFault::InvalidMime);
  const bool gzip = header.compressionAlg == kCompressionGzip;
  if (!gzip && header.compressionAlg != kCompressionNone)
    return fault(HeaderFault::UnknownCompressionAlg);
  if (gzip != outer.gzip) return fault(HeaderFault::FlagsDisagree);
  if (header.chunkSize < kMinChunkSize || header.chunkSize > kMaxChunkSize) {
    return fault(HeaderFault::InvalidChunkSize);
  }
  // A bad count gets its own error kind rather than a header fault; the count must also equal
  // originalSize split into chunks of chunkSize.
  if (header.chunkCount < 1 || header.chunkCount > kMaxChunkCount ||
      header.chunkCount != chunk_count_for_size(header.originalSize, header.chunkSize)) {
    return unexpected(ContainerError::plain(Kind::ChunkCount));
  }
  if (header.ciphertextHashList.size() != header.chunkCount ||
      !check_hash_list(header.ciphertextHashList)) {
    return fault(HeaderFault::InvalidHashList);
  }
  if (!is_lower_hex_digest(header.fileRootHash)) return fault(HeaderFault::InvalidRootHash);
  const auto& sizes = header.chunkFrameSizes;
  // Each frame must lie between the bare overhead, an empty payload, and this header's frame_cap.
  const std::uint64_t cap = frame_cap(header);
  if (sizes.size() != header.chunkCount ||
      std::any_of(sizes.begin(), sizes.end(),
                  [&](std::uint64_t s) { return s < kFrameOverheadBytes || s > cap; })) {
    return fault(HeaderFault::InvalidFrameSizes);
  }
  // At most 4096 entries of at most 4,259,840 bytes: the sum cannot wrap.
  const std::uint64_t frames_total = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
  // compressedSize is the payload total with each frame's overhead removed; for example frames of
  // 100 and 50 bytes with 32 bytes of overhead each give 150 - 64 = 86.
  if (header.compressedSize != frames_total - kFrameOverheadBytes * header.chunkCount) {
    return fault(HeaderFault::CompressedSizeMismatch);
  }
  // A stored container must not change size and its frame sizes must be exact, so its layout
  // follows entirely from originalSize and chunkSize.
  if (!gzip) {
    if (header.compressedSize != header.originalSize)
      return fault(HeaderFault::UncompressedSizeMismatch);
    if (!uncompressed_frames_fit(header)) return fault(HeaderFault::UncompressedFrameSizeMismatch);
  }
  // Checked last: the frames must add up to the total the outer header announces.
  if (frames_total != outer.totalEncryptedSize) return fault(HeaderFault::FrameSizesSum);
  return {};
}

}  // namespace

bool check_hash_list(const std::vector<std::string>& hashes) noexcept {
  return std::all_of(hashes.begin(), hashes.end(),
                     [](const std::string& h) { return is_lower_hex_digest(h); });
}

// Every JSON read error, whatever its cause, maps to the single InvalidJson fault.
ContainerError map_inner_header_json_error(const json::ReadError& /*error*/) {
  return ContainerError::invalid_header(HeaderFault::InvalidJson);
}

Result<InnerHeader, ContainerError> open_inner_header(
    AesKey key, std::span<const std::uint8_t> outer_bytes,
    std::span<const std::uint8_t> sealed_inner_header) {
  auto outer = parse_outer_header(outer_bytes);
  if (!outer) return unexpected(std::move(outer.error()));
  // The length is checked before decryption, so a truncated or padded seal is a header fault
  // rather than an authentication failure.
  if (sealed_inner_header.size() != outer->innerHeaderLength) {
    return unexpected(ContainerError::invalid_header(HeaderFault::InnerHeaderLengthMismatch));
  }
  // Nonces are public: a plain comparison is enough.
  const GcmNonce nonce = derive_header_nonce(key);
  if (!std::equal(nonce.begin(), nonce.end(), sealed_inner_header.begin())) {
    return unexpected(ContainerError::plain(Kind::InnerHeaderAuth));
  }
  auto json_bytes =
      aes_gcm_open(key, nonce, outer->bytes, sealed_inner_header.subspan(kGcmNonceBytes));
  // Both a nonce mismatch and a failed tag give InnerHeaderAuth, so a wrong key and altered bytes
  // look the same to the caller.
  if (!json_bytes) return unexpected(ContainerError::plain(Kind::InnerHeaderAuth));

  auto header = json::read_document(text_of(*json_bytes), kInnerHeaderSchema);
  if (!header) return unexpected(map_inner_header_json_error(header.error()));
  if (auto ok = check_fields(*header, *outer); !ok) return unexpected(std::move(ok.error()));
  return std::move(*header);
}

}  // namespace lumra::core
