/*
 * Derives GCM nonces from a key by HKDF-SHA256 with an empty salt: the header nonce from one
 * label, and a chunk's nonce from another label followed by the chunk's index.
 */
#include "lumra/core/container/nonce.h"

#include <algorithm>
#include <array>

#include "big_endian.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/crypto/hkdf.h"
#include "lumra/core/text/byte_view.h"

namespace lumra::core {
namespace {

GcmNonce derive_nonce(AesKey key, std::span<const std::uint8_t> info) {
  GcmNonce nonce{};
  hkdf_sha256(key, {}, info, nonce);
  return nonce;
}

}  // namespace

GcmNonce derive_header_nonce(AesKey key) {
  return derive_nonce(key, bytes_of(kHeaderNonceLabel));
}

GcmNonce derive_chunk_nonce(AesKey key, std::uint32_t index) {
  std::array<std::uint8_t, kChunkNonceLabel.size() + 4> info{};
  std::copy(kChunkNonceLabel.begin(), kChunkNonceLabel.end(), info.begin());
  // The index goes after the label in big-endian order; index 1 appends 00 00 00 01.
  store_big_endian<4>(index, info.data() + kChunkNonceLabel.size());
  return derive_nonce(key, info);
}

}  // namespace lumra::core
