#pragma once

#include <span>
#include <string>
#include <vector>

#include "lumra/core/container/error.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/json/reader.h"
#include "lumra/core/result.h"

namespace lumra::core {

// Checks the outer header, authenticates and decrypts the sealed inner header, reads its
// JSON (an object with the ten keys once each, unknown keys skipped, or an array of the
// ten values in order) and holds every field to the container's rules, failing with the
// first fault. A header that passes is safe to drive a ChunkDecoder: its lists have
// chunkCount entries and every sum of its sizes fits in 64 bits.
[[nodiscard]] Result<InnerHeader, ContainerError> open_inner_header(
    AesKey key, std::span<const std::uint8_t> outer_bytes,
    std::span<const std::uint8_t> sealed_inner_header);

// True when every entry is 64 lowercase hexadecimal characters (an empty list is true).
[[nodiscard]] bool check_hash_list(const std::vector<std::string>& hashes) noexcept;

// Any fault in reading the inner-header JSON, whatever the reader said, as the one fixed
// "invalid header: inner header invalid JSON".
[[nodiscard]] ContainerError map_inner_header_json_error(const json::ReadError& error);

}  // namespace lumra::core
