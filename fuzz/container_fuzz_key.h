#pragma once

// The key under which the container seeds were sealed (make_container_seeds.cpp), so that
// they open in the fuzz targets and mutations reach the checks behind authentication. It
// protects nothing.

#include <array>
#include <cstdint>

#include "lumra/core/crypto/aes_gcm.h"

namespace lumra::fuzz {

inline constexpr std::array<std::uint8_t, core::kAesKeyBytes> kContainerKey = {
    0x6c, 0x75, 0x6d, 0x72, 0x61, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x30,
    0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x21};

inline core::AesKey container_key() {
  return core::AesKey(kContainerKey);
}

}  // namespace lumra::fuzz
