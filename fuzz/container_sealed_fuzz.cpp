// Containers sealed from fuzzed parts under the seed key (see sealed_parts_input.h), so
// that the frame digests and tags hold and the decoder's later checks see any index,
// nonce, gzip member, size and root hash. Beside the agreement of the whole and the
// streaming decoding: a container that opens had no frame tampered with, and gives back
// exactly the data that was sealed.

#include <cstddef>
#include <cstdint>
#include <span>

#include "container_decode_check.h"
#include "sealed_parts_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra::fuzz;
  const auto container = assemble_sealed_parts(read_sealed_parts(std::span(data, size)));
  if (!container) return 0;
  const auto decoded = decode_both_ways(container->file);
  if (!decoded) return 0;
  if (container->tampered) __builtin_trap();
  if (container->plaintext && decoded->plaintext != *container->plaintext) __builtin_trap();
  return 0;
}
