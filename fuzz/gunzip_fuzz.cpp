// Bounded gunzip of any payload, with the first byte choosing the limit. Whatever it
// accepts stays within the limit and is what libdeflate reads from the same member.

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lumra/core/container/gunzip.h"

namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* decompressor) const noexcept {
    libdeflate_free_decompressor(decompressor);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Limits from 0 to 255 × 1 KiB, so both sides of the bound are reached.
  const std::uint64_t limit = std::uint64_t{data[0]} * 1024;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  const auto out = lumra::core::gunzip_bounded(payload, limit);
  if (!out) return 0;
  if (out->size() > limit) __builtin_trap();

  const std::unique_ptr<libdeflate_decompressor, DecompressorFree> other(
      libdeflate_alloc_decompressor());
  lumra::core::Bytes expected(out->size());
  std::size_t in_used = 0;
  std::size_t out_size = 0;
  if (libdeflate_gzip_decompress_ex(other.get(), payload.data(), payload.size(), expected.data(),
                                    expected.size(), &in_used, &out_size) != LIBDEFLATE_SUCCESS ||
      out_size != out->size() || expected != *out) {
    __builtin_trap();
  }
  return 0;
}
