#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace lumra::testing_support {

// The content of one whole gzip member of `expected_size` bytes, or none when the member
// is damaged, has a different size or is followed by anything.
inline std::optional<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> member,
                                                       std::size_t expected_size) {
  const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  std::vector<std::uint8_t> out(expected_size);
  std::size_t consumed = 0;
  if (libdeflate_gzip_decompress_ex(inflater.get(), member.data(), member.size(), out.data(),
                                    out.size(), &consumed, nullptr) != LIBDEFLATE_SUCCESS ||
      consumed != member.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace lumra::testing_support
