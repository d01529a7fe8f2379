#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace lumra::core {

// Called on the calling thread after each chunk, in order: plaintext bytes done so far
// and in all.
using EngineProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How one run of the file engine spreads its work. At most (workers + queue) chunks are
// in memory at once, each with its frame, whatever the file's size; fewer where their
// buffers would take more than `window_bytes`.
struct EngineOptions {
  unsigned workers = 0;  // 0: one per core, at most 4; 1: all on the calling thread
  unsigned queue = 0;    // chunks done ahead of the one being written; 0: one per worker
  // The most the buffers of the chunks under way may take together. A container of large
  // chunks then has fewer of them under way, down to one; 0: no bound.
  std::size_t window_bytes = 0;
  // The most one write call hands the kernel; 0: the engine's own choice, 256 KiB.
  std::size_t write_bytes = 0;
  EngineProgress progress;
};

}  // namespace lumra::core
