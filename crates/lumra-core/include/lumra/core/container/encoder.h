#pragma once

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
  [[nodiscard]] Result<Bytes, ContainerError> seal_first_chunk(std::span<const std::uint8_t> chunk);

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
