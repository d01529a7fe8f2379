#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/text/base64.h"

namespace lumra::core {

// Fills `out` from the kernel's random source (getrandom). A random source that fails
// leaves no safe way on: the process stops with "Error: {reason}" on standard error.
void fill_random(std::span<std::uint8_t> out);

[[nodiscard]] Bytes random_bytes(std::size_t count);
[[nodiscard]] SecretBytes random_secret(std::size_t count);

}  // namespace lumra::core
