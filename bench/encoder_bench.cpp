// encode_container over 64 MiB of random, compressible and PNG-prefixed data, next to the
// crypto floor of the same bytes, then the heap that build_container_bytes needs beyond
// its input.

#include <cstdio>

#include "bench_support.h"
#include "lumra/core/container/encoder.h"

namespace lumra::bench {
namespace {

void BM_encode(benchmark::State& state, Content content) {
  const Bytes& bytes = input(content);
  for (auto _ : state) {
    auto encoded = core::encode_container(bytes, "bench.bin");
    if (!encoded) state.SkipWithError(encoded.error().message().c_str());
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

LUMRA_BENCH(BM_encode, random, Content::Random);
LUMRA_BENCH(BM_encode, compressible, Content::Compressible);
LUMRA_BENCH(BM_encode, png_prefixed, Content::PngPrefixed);

}  // namespace

// Heap growth of build_container_bytes over what it was given: the output plus at most
// one chunk is the bound.
void print_encode_memory() {
  const Bytes& bytes = input(Content::Random);
  const std::size_t before_encode = restart_heap_peak();
  auto encoded = core::encode_container(bytes, "bench.bin");
  if (!encoded) return;
  const std::size_t encode_peak = heap_peak() - before_encode;

  const std::size_t before_build = restart_heap_peak();
  const Bytes file = core::build_container_bytes(*encoded);
  const std::size_t build_extra = heap_peak() - before_build;
  std::printf("encode_container: peak heap above its input %.2f MiB (input %.2f MiB)\n",
              static_cast<double>(encode_peak) / kMiB, static_cast<double>(bytes.size()) / kMiB);
  std::printf(
      "build_container_bytes: peak heap above its input %.2f MiB (output %.2f MiB, "
      "bound output + one chunk = %.2f MiB)\n",
      static_cast<double>(build_extra) / kMiB, static_cast<double>(file.size()) / kMiB,
      static_cast<double>(file.size() + core::kChunkSize) / kMiB);
}

}  // namespace lumra::bench
