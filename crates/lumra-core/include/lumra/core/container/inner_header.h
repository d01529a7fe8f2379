#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/error.h"
#include "lumra/core/container/outer_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/result.h"
#include "lumra/core/text/base64.h"

namespace lumra::core {

// The encrypted metadata of a container, in the key order of its JSON form.
struct InnerHeader {
  std::string originalFilename;  // sanitised, at most 255 bytes
  std::string originalMime;      // as sniffed
  std::uint64_t originalSize = 0;
  std::uint64_t compressedSize = 0;  // sum of the payload lengths
  std::uint64_t chunkSize = 0;
  std::uint64_t chunkCount = 0;
  std::string compressionAlg;                   // "gzip" or "none"
  std::vector<std::string> ciphertextHashList;  // SHA-256 hex of each whole frame
  std::string fileRootHash;                     // SHA-256 hex of the whole plaintext
  std::vector<std::uint64_t> chunkFrameSizes;

  bool operator==(const InnerHeader&) const = default;
};

// The chunkCount of a file of `size` bytes: 1 for an empty file, else size / chunk_size
// rounded up (chunk_size must not be 0). Written as quotient plus a carry: a size read
// from outside may lie near 2^64, where the usual (size + chunk - 1) / chunk wraps around.
[[nodiscard]] constexpr std::uint64_t chunk_count_for_size(
    std::uint64_t size, std::uint64_t chunk_size = kChunkSize) noexcept {
  return size == 0 ? 1 : size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

// Compact JSON, byte-exact: the ten keys in order, no white space, '"' and '\' escaped,
// \b \t \n \f \r, every other byte below 0x20 as \u00xx with lowercase hex, everything
// else (including '/', 0x7F and non-ASCII) raw. Cannot fail.
[[nodiscard]] std::string write_inner_header_json(const InnerHeader& header);

// Nonce, then the JSON sealed with the outer header as associated data; JSON length + 28 bytes.
[[nodiscard]] Result<Bytes, ContainerError> seal_inner_header(AesKey key,
                                                              const OuterHeaderBytes& outer,
                                                              const InnerHeader& header);

// The same for JSON already written (to learn its length before the outer header exists).
[[nodiscard]] Result<Bytes, ContainerError> seal_inner_header_json(AesKey key,
                                                                   const OuterHeaderBytes& outer,
                                                                   std::string_view json);

}  // namespace lumra::core
