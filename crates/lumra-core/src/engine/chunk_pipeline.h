#pragma once

// The engine's worker pool; private to src/engine. Every chunk passes a few stages in a
// fixed order of dependence, each stage on its own thread or on the pool's workers, so
// that what must see the chunks in index order (a request after a checked frame, the
// whole-file digest, appending to a file) runs on a thread that does nothing else, while
// the heavy work of every chunk runs on several threads at once. A chunk stays in one
// slot from its first stage to its last; buffers are handed from stage to stage by slot
// and never copied.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "lumra/core/engine/engine_error.h"
#include "lumra/core/engine/engine_options.h"
#include "lumra/core/engine/slot_arena.h"
#include "lumra/core/result.h"

namespace lumra::core {

// How many threads work on the pool's stage and how many chunks may be under way at once:
// chunk i works in slot i % window.
struct PoolShape {
  unsigned workers = 1;
  std::size_t window = 1;
};

inline constexpr unsigned kMaxEngineWorkers = 8;

// The shape of a run of `chunk_count` chunks whose slots take `slot_bytes` each: `workers`
// threads (by default as many as the machine has cores, at most four), and a window of one
// slot per worker plus the queue, narrowed to what the options' window_bytes holds and
// never wider than the chunks or with more workers than slots. One worker, or one slot,
// runs everything inline.
[[nodiscard]] PoolShape pool_shape(const EngineOptions& options, std::uint64_t chunk_count,
                                   std::size_t slot_bytes);

using StepResult = Result<void, EngineError>;

// One stage of the pipeline. It starts a chunk once every stage named in `after` (bit s
// for stage s, each before it in the list) has finished that chunk. An InOrder stage runs
// on one thread, chunk after chunk in index order; the OnWorkers stage runs on the pool's
// workers, each taking the next chunk in index order, several at once.
struct ChunkStage {
  enum class Runs { InOrder, OnWorkers };

  Runs runs;
  unsigned after;
  std::function<StepResult(std::uint32_t index, std::size_t slot)> step;
};

// Runs every stage for every index from `first` to `end` - 1. Stage 0 runs in order and
// takes chunk i into its slot once the chunk before it there has passed every stage; the
// last stage runs in order on the calling thread, and may run beside stages it does not
// come after. At most one stage runs on workers. With one worker, or one chunk, every
// step runs on the calling thread, stage after stage and chunk after chunk. The first
// failure in index order (of two at one chunk, the earlier stage's) is the answer; no
// stage starts a chunk at or past a failed one. Every step has finished and every thread
// is joined before this returns.
[[nodiscard]] StepResult run_chunk_pipeline(std::uint32_t first, std::uint32_t end, PoolShape shape,
                                            std::span<const ChunkStage> stages);

}  // namespace lumra::core
