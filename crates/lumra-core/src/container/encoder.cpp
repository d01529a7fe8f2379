#include "lumra/core/container/encoder.h"

#include <algorithm>

#include "lumra/core/container/frame.h"
#include "lumra/core/container/gzip.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/safety/mime.h"

namespace lumra::core {
namespace {

using Kind = ContainerError::Kind;

constexpr std::string_view kUnsniffedMime = "application/octet-stream";

Result<Bytes, ContainerError> seal_gzip_member(AesKey key, std::uint32_t index,
                                               const Bytes& member) {
  if (member.size() > kMaxGzipPayloadBytes) {
    return unexpected(ContainerError::with_text(Kind::FileTooLarge, std::string(kFrameCapText)));
  }
  return seal_chunk_frame(key, index, member);
}

AesKey key_view(const SecretBytes& key) {
  return AesKey(key.span().data(), kAesKeyBytes);
}

}  // namespace

bool should_compress(std::uint64_t plain_length, std::uint64_t gzip_length) noexcept {
  return kCompressionThreshold * static_cast<double>(plain_length) >
         static_cast<double>(gzip_length);
}

Result<Bytes, ContainerError> seal_chunk(AesKey key, std::uint32_t index,
                                         std::span<const std::uint8_t> chunk, bool compressed) {
  if (!compressed) return seal_chunk_frame(key, index, chunk);
  return gzip_compress(chunk).and_then(
      [&](const Bytes& member) { return seal_gzip_member(key, index, member); });
}

ContainerSealer::ContainerSealer(AesKey key, std::uint64_t chunk_count, bool allow_compression)
    : key_(key), allow_compression_(allow_compression), mime_(kUnsniffedMime) {
  header_.ciphertextHashList.reserve(chunk_count);
  header_.chunkFrameSizes.reserve(chunk_count);
}

Result<Bytes, ContainerError> ContainerSealer::seal_next(std::span<const std::uint8_t> chunk) {
  const auto index = static_cast<std::uint32_t>(chunks_sealed());
  auto frame =
      index == 0 ? seal_first_chunk(chunk) : seal_chunk(key_view(key_), index, chunk, compressed_);
  if (!frame) return frame;

  plaintext_hash_.update(chunk);
  header_.ciphertextHashList.push_back(sha256_hex(*frame));
  header_.chunkFrameSizes.push_back(frame->size());
  header_.compressedSize += frame->size() - kFrameOverheadBytes;
  total_encrypted_size_ += frame->size();
  return frame;
}

// Chunk 0 names the content type and decides on gzip for the whole container: an
// incompressible first chunk turns gzip off for every chunk. Nothing changes on failure.
Result<Bytes, ContainerError> ContainerSealer::seal_first_chunk(
    std::span<const std::uint8_t> chunk) {
  const std::string_view mime = sniff_mime(chunk);
  bool compressed = false;
  Result<Bytes, ContainerError> frame;
  if (allow_compression_ && !chunk.empty() && !is_precompressed_mime(mime)) {
    auto trial = gzip_compress(chunk);
    if (!trial) return unexpected(std::move(trial.error()));
    compressed = should_compress(chunk.size(), trial->size());
    if (compressed) frame = seal_gzip_member(key_view(key_), 0, *trial);
  }
  if (!compressed) frame = seal_chunk_frame(key_view(key_), 0, chunk);
  if (frame) {
    mime_ = mime;
    compressed_ = compressed;
  }
  return frame;
}

Result<SealedHeaders, ContainerError> ContainerSealer::finish(std::string original_filename,
                                                              std::uint64_t original_size) && {
  header_.originalFilename = std::move(original_filename);
  header_.originalMime = std::string(mime_);
  header_.originalSize = original_size;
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
  SecretBytes key = random_secret(kAesKeyBytes);
  // Checked before any byte is read or any frame allocated.
  const std::uint64_t chunk_count = chunk_count_for_size(bytes.size());
  if (chunk_count > kMaxChunkCount) {
    return unexpected(ContainerError::with_text(
        Kind::FileTooLarge, "needs " + std::to_string(chunk_count) + " chunks (max 4096)"));
  }
  std::string filename = sanitize_filename(name);

  ContainerSealer sealer(key_view(key), chunk_count, true);
  std::vector<Bytes> frames;
  frames.reserve(chunk_count);
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    const std::size_t begin = i * kChunkSize;
    auto frame = sealer.seal_next(
        bytes.subspan(begin, std::min<std::size_t>(kChunkSize, bytes.size() - begin)));
    if (!frame) return unexpected(std::move(frame.error()));
    frames.push_back(std::move(*frame));
  }
  auto headers = std::move(sealer).finish(std::move(filename), bytes.size());
  if (!headers) return unexpected(std::move(headers.error()));
  return EncodedContainer{headers->outerHeader, std::move(headers->sealedInnerHeader),
                          std::move(frames),    std::move(headers->header),
                          std::move(key),       headers->totalEncryptedSize};
}

Bytes build_container_bytes(const EncodedContainer& container) {
  Bytes out;
  out.reserve(kOuterHeaderBytes + container.sealedInnerHeader.size() +
              container.totalEncryptedSize);
  out.insert(out.end(), container.outerHeader.begin(), container.outerHeader.end());
  out.insert(out.end(), container.sealedInnerHeader.begin(), container.sealedInnerHeader.end());
  for (const Bytes& frame : container.frames) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace lumra::core
