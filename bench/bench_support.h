#pragma once

// What the benchmarks of lumra_bench share: their inputs, the crypto floor every
// container operation is measured against, and heap accounting for the memory figures.

#include <benchmark/benchmark.h>

#include <cstddef>

#include "lumra/core/container/constants.h"
#include "lumra/core/text/base64.h"

namespace lumra::bench {

using core::Bytes;

inline constexpr std::size_t kInputBytes = 64 * core::kChunkSize;
inline constexpr double kMiB = 1024.0 * 1024.0;

enum class Content { Random, Compressible, PngPrefixed };

// 64 MiB of the content, made once.
[[nodiscard]] const Bytes& input(Content content);

// Every operator new of the program is counted. `restart_heap_peak` starts a new peak
// from what is in use now and returns that; `heap_peak` is the highest use since.
[[nodiscard]] std::size_t heap_in_use();
std::size_t restart_heap_peak();
[[nodiscard]] std::size_t heap_peak();

// Reports printed after the runs, by the files that measure them.
void print_encode_memory();
void print_decode_memory();

}  // namespace lumra::bench

// Medians of five repetitions, so one noisy run does not move the ratios.
#define LUMRA_BENCH(function, name, content) \
  BENCHMARK_CAPTURE(function, name, content) \
      ->Repetitions(5)                       \
      ->ReportAggregatesOnly(true)           \
      ->UseRealTime()                        \
      ->Unit(benchmark::kMillisecond)
