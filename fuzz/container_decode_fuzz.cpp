// Whole containers under the seed key, opened by decode_container and, piece by piece, by
// the streaming form: the two must agree on the plaintext or on the first fault.

#include <cstddef>
#include <cstdint>
#include <span>

#include "container_decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)lumra::fuzz::decode_both_ways(std::span<const std::uint8_t>(data, size));
  return 0;
}
