#pragma once

// What a start-up probe tells startup_bench, one line each on its standard output:
//   committed <monotonic ns>         the window's page has been committed: its first
//                                    bytes have come and its document is being built
//   loaded <monotonic ns>            the window's page has finished loading
//   painted <monotonic ns>           the window's page has been painted: the first
//                                    animation frame after the page's first contentful
//                                    paint has begun, so the frame with that paint has
//                                    been handed to the window
//   idle <PSS bytes> <processes>     the process tree's memory once it has been idle
//   failed <text>                    the page could not be loaded or its paint watched
// The web view's helper processes share that output, so lines without these words are
// theirs and are passed over.

#include <time.h>

#include <cstdint>
#include <string_view>

namespace lumra::bench {

inline constexpr std::string_view kCommittedLine = "committed";
inline constexpr std::string_view kLoadedLine = "loaded";
inline constexpr std::string_view kPaintedLine = "painted";
inline constexpr std::string_view kIdleLine = "idle";
inline constexpr std::string_view kFailedLine = "failed";

// One clock for every process of the machine, so the benchmark can set the moment a
// probe reports against the moment it started that probe.
[[nodiscard]] inline std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace lumra::bench
