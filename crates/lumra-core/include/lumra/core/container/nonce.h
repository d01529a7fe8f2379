#pragma once

#include <cstdint>

#include "lumra/core/crypto/aes_gcm.h"

namespace lumra::core {

// Nonces follow from the key (and the chunk index) alone, so sealing the same payload
// again gives the same bytes. They are public: readers compare them plainly.
[[nodiscard]] GcmNonce derive_header_nonce(AesKey key);
[[nodiscard]] GcmNonce derive_chunk_nonce(AesKey key, std::uint32_t index);

}  // namespace lumra::core
