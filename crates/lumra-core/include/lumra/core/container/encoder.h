#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/container/error.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/container/outer_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/result.h"
#include "lumra/core/text/base64.h"

namespace lumra::core {

inline constexpr std::string_view kFrameCapText = "compressed chunk exceeds frame cap";

// Whether gzip pays on chunk 0: 0.97 × plain length > gzip length, in doubles, strictly.
[[nodiscard]] bool should_compress(std::uint64_t plain_length, std::uint64_t gzip_length) noexcept;

// The frame of chunk `index` under the container's compression decision: a gzip member
// (held to the frame cap) when `compressed`, the raw chunk otherwise. Chunk uploads
// call it to rebuild exactly the frame whose digest the manifest announced.
[[nodiscard]] Result<Bytes, ContainerError> seal_chunk(AesKey key, std::uint32_t index,
                                                       std::span<const std::uint8_t> chunk,
                                                       bool compressed);

// "file too large: needs {} chunks (max 4096)" for a file of more than 4096 chunks.
[[nodiscard]] Result<void, ContainerError> check_chunk_count(std::uint64_t chunk_count);

// The room seal_chunk_into needs for a chunk of `chunk_size` bytes.
[[nodiscard]] std::size_t frame_room_bytes(std::size_t chunk_size, bool compressed);

// The same frame written into `room` of at least frame_room_bytes; answers its length.
// A gzip member is compressed straight into the room and sealed in place there.
[[nodiscard]] Result<std::size_t, ContainerError> seal_chunk_into(
    AesKey key, std::uint32_t index, std::span<const std::uint8_t> chunk, bool compressed,
    std::span<std::uint8_t> room);

// What chunk 0 decides for the whole container, and its frame's length.
struct FirstFrame {
  std::string_view mime;    // sniffed from the chunk; static storage
  bool compressed = false;  // every chunk of the container is a gzip member
  std::size_t frameLength = 0;
};

// Seals chunk 0 into `room` of at least frame_room_bytes(chunk size, true) and takes the
// container's decisions. No gzip trial is made when compression is not allowed, the
// chunk is empty or its content is already compressed; otherwise gzip is kept when it
// passes should_compress.
[[nodiscard]] Result<FirstFrame, ContainerError> seal_first_chunk_into(
    AesKey key, std::span<const std::uint8_t> chunk, bool allow_compression,
    std::span<std::uint8_t> room);

// Both headers of a container, ready to be laid out or sent.
struct SealedHeaders {
  OuterHeaderBytes outerHeader{};
  Bytes sealedInnerHeader;  // innerHeaderLength bytes
  InnerHeader header;
  std::uint64_t totalEncryptedSize = 0;
};

// Seals a container chunk by chunk for callers that never hold the whole file: feed
// chunks 0, 1, ... of 1 MiB (the last may be shorter; an empty file is one empty chunk),
// keep or drop each frame, then `finish`. Chunk 0 fixes the content type and the
// compression decision; no trial is made when compression is not allowed, chunk 0 is
// empty or its content is already compressed.
class ContainerSealer {
 public:
  // The key is copied and wiped with the sealer. `chunk_count` reserves the lists.
  ContainerSealer(AesKey key, std::uint64_t chunk_count, bool allow_compression);

  [[nodiscard]] Result<Bytes, ContainerError> seal_next(std::span<const std::uint8_t> chunk);

  // For a caller that seals the frames elsewhere, several at a time (the file engine's
  // workers, with seal_first_chunk_into and then seal_chunk_into under this sealer's key):
  // the decisions chunk 0 took, then every chunk's plaintext in order, and every frame's
  // digest and size in order, as seal_next records them.
  void take_decisions(const FirstFrame& first);
  void add_plaintext(std::span<const std::uint8_t> chunk);
  void record_frame(const Sha256Digest& frame_digest, std::uint64_t frame_size);

  [[nodiscard]] std::uint64_t chunks_sealed() const noexcept {
    return header_.ciphertextHashList.size();
  }
  [[nodiscard]] bool compressed() const noexcept { return compressed_; }
  [[nodiscard]] std::string_view mime() const noexcept { return mime_; }

  // The inner header of everything sealed, then the outer header, then the sealed inner
  // header (its associated data is the outer header, which holds the JSON length). The
  // name must already be sanitised; `original_size` is what the caller declares.
  [[nodiscard]] Result<SealedHeaders, ContainerError> finish(std::string original_filename,
                                                             std::uint64_t original_size) &&;

 private:
  SecretBytes key_;
  bool allow_compression_;
  bool compressed_ = false;
  std::string_view mime_;
  Sha256 plaintext_hash_;
  InnerHeader header_;
  std::uint64_t total_encrypted_size_ = 0;
};

// A whole file sealed in memory.
struct EncodedContainer {
  OuterHeaderBytes outerHeader{};
  Bytes sealedInnerHeader;
  std::vector<Bytes> frames;  // in index order
  InnerHeader header;
  SecretBytes fileKey;  // the caller's from here on; wiped when it goes
  std::uint64_t totalEncryptedSize = 0;
};

// Draws a fresh key and seals `bytes` (at most 4 GiB) under the sanitised `name`.
[[nodiscard]] Result<EncodedContainer, ContainerError> encode_container(
    std::span<const std::uint8_t> bytes, std::string_view name);

// The .lumra file: outer header, sealed inner header, frames; allocated once.
[[nodiscard]] Bytes build_container_bytes(const EncodedContainer& container);

}  // namespace lumra::core
