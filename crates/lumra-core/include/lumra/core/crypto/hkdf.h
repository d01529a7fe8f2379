#pragma once

#include <cstdint>
#include <span>

namespace lumra::core {

// HKDF-SHA256 (RFC 5869), extract then expand, filling all of `out` (at most 8160 bytes).
// An empty salt stands for the RFC's default of 32 zero bytes. The key may be empty, and
// an empty `out` derives nothing.
void hkdf_sha256(std::span<const std::uint8_t> input_key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace lumra::core
