/*
 * Turns plaintext into an encrypted .lumra container. The input is cut into kChunkSize pieces,
 * ContainerSealer::seal_next seals each one as a frame, and finish then builds and seals the inner
 * header JSON and the outer header. Chunk 0 fixes the sniffed MIME and whether every frame is
 * gzipped, so chunks must be sealed in order starting at chunk 0, with finish called after the
 * last one. As frames pass, the sealer gathers a plaintext hash, each frame's SHA-256 hex and
 * size, and running totals. encode_container drives this with a fresh random key, and
 * build_container_bytes joins the outer header, the sealed inner header and the frames.
 */
#include "lumra/core/container/encoder.h"

#include <algorithm>

#include "huge_pages.h"
#include "lumra/core/container/frame.h"
#include "lumra/core/container/gzip.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/safety/mime.h"

namespace lumra::core {
namespace {

using Kind = ContainerError::Kind;

// mime_ holds this until chunk 0 is sealed and take_decisions replaces it.
constexpr std::string_view kUnsniffedMime = "application/octet-stream";

ContainerError frame_cap_error() {
  return ContainerError::with_text(Kind::FileTooLarge, std::string(kFrameCapText));
}

// Seals the gzip member that lies in `room` 16 bytes in, where its ciphertext goes.
Result<std::size_t, ContainerError> seal_member_in_place(AesKey key, std::uint32_t index,
                                                         std::size_t member_length,
                                                         std::span<std::uint8_t> room) {
  // A member above kMaxGzipPayloadBytes is refused as FileTooLarge before any sealing.
  if (member_length > kMaxGzipPayloadBytes) return unexpected(frame_cap_error());
  // The frame spans member_length plus kFrameOverheadBytes. The plaintext passed to
  // seal_chunk_frame_into is the member itself, a span inside that same frame at
  // kFramePrefixBytes.
  const auto frame = room.first(member_length + kFrameOverheadBytes);
  // On success the frame length is returned, which is member_length + kFrameOverheadBytes.
  return seal_chunk_frame_into(key, index, frame.subspan(kFramePrefixBytes, member_length), frame)
      .map([&] { return frame.size(); });
}

// Compresses straight into the frame's room, where the member is then sealed in place.
Result<std::size_t, ContainerError> compress_into_frame(std::span<const std::uint8_t> chunk,
                                                        std::span<std::uint8_t> room) {
  // The window leaves kFramePrefixBytes free in front and the rest of the overhead behind, so the
  // member lands exactly where seal_member_in_place expects it. room must be at least
  // frame_room_bytes(chunk.size(), true).
  return gzip_compress_into(chunk,
                            room.subspan(kFramePrefixBytes, room.size() - kFrameOverheadBytes));
}

// The AesKey only views the SecretBytes storage (kAesKeyBytes bytes of it), so it is usable only
// while key is alive.
AesKey key_view(const SecretBytes& key) {
  return AesKey(key.span().data(), kAesKeyBytes);
}

}  // namespace

// gzip is kept only when the member is strictly smaller than kCompressionThreshold times the plain
// length, computed in double. For a 1000-byte chunk and a threshold t, the member must be under
// 1000·t bytes.
bool should_compress(std::uint64_t plain_length, std::uint64_t gzip_length) noexcept {
  return kCompressionThreshold * static_cast<double>(plain_length) >
         static_cast<double>(gzip_length);
}

Result<void, ContainerError> check_chunk_count(std::uint64_t chunk_count) {
  if (chunk_count > kMaxChunkCount) {
    return unexpected(ContainerError::with_text(
        Kind::FileTooLarge, "needs " + std::to_string(chunk_count) + " chunks (max 4096)"));
  }
  return {};
}

// Worst-case frame size: the gzip bound for a compressed chunk, or the raw size otherwise, plus
// kFrameOverheadBytes.
std::size_t frame_room_bytes(std::size_t chunk_size, bool compressed) {
  return (compressed ? gzip_member_bound(chunk_size) : chunk_size) + kFrameOverheadBytes;
}

// The uncompressed path uses only the first chunk.size() + kFrameOverheadBytes bytes of room. On
// the compressed path and_then skips sealing when compression fails.
Result<std::size_t, ContainerError> seal_chunk_into(AesKey key, std::uint32_t index,
                                                    std::span<const std::uint8_t> chunk,
                                                    bool compressed, std::span<std::uint8_t> room) {
  if (!compressed) {
    const auto frame = room.first(chunk.size() + kFrameOverheadBytes);
    return seal_chunk_frame_into(key, index, chunk, frame).map([&] { return frame.size(); });
  }
  return compress_into_frame(chunk, room).and_then([&](std::size_t member_length) {
    return seal_member_in_place(key, index, member_length, room);
  });
}

Result<Bytes, ContainerError> seal_chunk(AesKey key, std::uint32_t index,
                                         std::span<const std::uint8_t> chunk, bool compressed) {
  // Allocated at the worst-case size, then shrunk to the frame's actual length.
  Bytes frame(frame_room_bytes(chunk.size(), compressed));
  return seal_chunk_into(key, index, chunk, compressed, frame).map([&](std::size_t length) {
    frame.resize(length);
    return std::move(frame);
  });
}

// Chunk 0 names the content type and decides on gzip for the whole container: an
// incompressible first chunk turns gzip off for every chunk. The trial member is made
// where the frame's ciphertext goes, so a chosen one is sealed without a copy.
Result<FirstFrame, ContainerError> seal_first_chunk_into(AesKey key,
                                                         std::span<const std::uint8_t> chunk,
                                                         bool allow_compression,
                                                         std::span<std::uint8_t> room) {
  FirstFrame first{sniff_mime(chunk), false, 0};
  // Compression is tried only when allowed, on a non-empty chunk whose sniffed MIME is not already
  // a compressed format.
  if (allow_compression && !chunk.empty() && !is_precompressed_mime(first.mime)) {
    auto member_length = compress_into_frame(chunk, room);
    if (!member_length) return unexpected(std::move(member_length.error()));
    // For example a 1000-byte chunk that compresses to 990 bytes stays uncompressed unless
    // kCompressionThreshold exceeds 0.99.
    first.compressed = should_compress(chunk.size(), *member_length);
    if (first.compressed) {
      auto length = seal_member_in_place(key, 0, *member_length, room);
      if (!length) return unexpected(std::move(length.error()));
      first.frameLength = *length;
      return first;
    }
  }
  // The raw frame is sealed into the same room, overwriting any rejected trial member there.
  auto length = seal_chunk_into(key, 0, chunk, false, room);
  if (!length) return unexpected(std::move(length.error()));
  first.frameLength = *length;
  return first;
}

ContainerSealer::ContainerSealer(AesKey key, std::uint64_t chunk_count, bool allow_compression)
    : key_(key), allow_compression_(allow_compression), mime_(kUnsniffedMime) {
  // Reserves one hash entry and one size entry per expected chunk, so record_frame does not
  // reallocate.
  header_.ciphertextHashList.reserve(chunk_count);
  header_.chunkFrameSizes.reserve(chunk_count);
}

Result<Bytes, ContainerError> ContainerSealer::seal_next(std::span<const std::uint8_t> chunk) {
  const auto index = static_cast<std::uint32_t>(chunks_sealed());
  Result<Bytes, ContainerError> frame;
  if (index == 0) {
    // Nothing changes on failure.
    Bytes room(frame_room_bytes(chunk.size(), true));
    auto first = seal_first_chunk_into(key_view(key_), chunk, allow_compression_, room);
    if (!first) return unexpected(std::move(first.error()));
    // Later calls read compressed_, so chunk 0's decision governs every other frame.
    take_decisions(*first);
    room.resize(first->frameLength);
    frame = std::move(room);
  } else {
    frame = seal_chunk(key_view(key_), index, chunk, compressed_);
    if (!frame) return frame;
  }
  // The plaintext hash and the header lists change only after a frame sealed successfully, so a
  // failed chunk leaves the sealer's totals as they were.
  add_plaintext(chunk);
  // The recorded hash covers the whole sealed frame, overhead included.
  record_frame(sha256(*frame), frame->size());
  return frame;
}

void ContainerSealer::take_decisions(const FirstFrame& first) {
  mime_ = first.mime;
  compressed_ = first.compressed;
}

void ContainerSealer::add_plaintext(std::span<const std::uint8_t> chunk) {
  plaintext_hash_.update(chunk);
}

void ContainerSealer::record_frame(const Sha256Digest& frame_digest, std::uint64_t frame_size) {
  header_.ciphertextHashList.push_back(hex_lower_32(frame_digest));
  header_.chunkFrameSizes.push_back(frame_size);
  // Adds the payload bytes only; an uncompressed chunk of n bytes adds exactly n.
  header_.compressedSize += frame_size - kFrameOverheadBytes;
  total_encrypted_size_ += frame_size;
}

// Rvalue-qualified: finish moves header_ into its result, so the sealer cannot be used again
// afterwards.
Result<SealedHeaders, ContainerError> ContainerSealer::finish(std::string original_filename,
                                                              std::uint64_t original_size) && {
  header_.originalFilename = std::move(original_filename);
  header_.originalMime = std::string(mime_);
  header_.originalSize = original_size;
  // Always kChunkSize, whatever lengths were passed to seal_next.
  header_.chunkSize = kChunkSize;
  header_.chunkCount = chunks_sealed();
  header_.compressionAlg = std::string(compressed_ ? kCompressionGzip : kCompressionNone);
  header_.fileRootHash = hex_lower_32(plaintext_hash_.finish());

  // The outer header carries the JSON's sealed length and is the inner header's
  // associated data, so the JSON is written first and sealed last.
  const std::string json = write_inner_header_json(header_);
  auto outer =
      build_outer_header(compressed_, json.size() + kSealOverheadBytes, total_encrypted_size_);
  if (!outer) return unexpected(std::move(outer.error()));
  auto sealed = seal_inner_header_json(key_view(key_), *outer, json);
  if (!sealed) return unexpected(std::move(sealed.error()));
  return SealedHeaders{*outer, std::move(*sealed), std::move(header_), total_encrypted_size_};
}

Result<EncodedContainer, ContainerError> encode_container(std::span<const std::uint8_t> bytes,
                                                          std::string_view name) {
  // A fresh random key per container; it is returned to the caller inside EncodedContainer.
  SecretBytes key = random_secret(kAesKeyBytes);
  // Checked before any byte is read or any frame allocated.
  const std::uint64_t chunk_count = chunk_count_for_size(bytes.size());
  if (auto fits = check_chunk_count(chunk_count); !fits) return unexpected(std::move(fits.error()));
  std::string filename = sanitize_filename(name);

  ContainerSealer sealer(key_view(key), chunk_count, true);
  std::vector<Bytes> frames;
  frames.reserve(chunk_count);
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    // The last chunk takes what remains. With an input of 2.5 × kChunkSize, chunks 0 and 1 are
    // full and chunk 2 holds the remaining half.
    const std::size_t begin = i * kChunkSize;
    auto frame = sealer.seal_next(
        bytes.subspan(begin, std::min<std::size_t>(kChunkSize, bytes.size() - begin)));
    if (!frame) return unexpected(std::move(frame.error()));
    frames.push_back(std::move(*frame));
  }
  // The sealer is moved into finish and is not used again.
  auto headers = std::move(sealer).finish(std::move(filename), bytes.size());
  if (!headers) return unexpected(std::move(headers.error()));
  return EncodedContainer{headers->outerHeader, std::move(headers->sealedInnerHeader),
                          std::move(frames),    std::move(headers->header),
                          std::move(key),       headers->totalEncryptedSize};
}

Bytes build_container_bytes(const EncodedContainer& container) {
  Bytes out;
  // The exact final size is reserved, and the huge-page hint is applied before any byte is
  // written.
  out.reserve(kOuterHeaderBytes + container.sealedInnerHeader.size() +
              container.totalEncryptedSize);
  prefer_huge_pages(out);
  out.insert(out.end(), container.outerHeader.begin(), container.outerHeader.end());
  out.insert(out.end(), container.sealedInnerHeader.begin(), container.sealedInnerHeader.end());
  for (const Bytes& frame : container.frames) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace lumra::core
