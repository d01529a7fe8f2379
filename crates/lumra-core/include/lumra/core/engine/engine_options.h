#pragma once

#include <cstdint>
#include <functional>

namespace lumra::core {

// Called on the calling thread after each chunk, in order: plaintext bytes done so far
// and in all.
using EngineProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How one run of the file engine spreads its work. At most (workers + queue) chunks are
// in memory at once, each with its frame, whatever the file's size.
struct EngineOptions {
  unsigned workers = 0;  // 0: one per core, at most 4; 1: all on the calling thread
  unsigned queue = 0;    // chunks done ahead of the one being written; 0: one per worker
  EngineProgress progress;
};

}  // namespace lumra::core
