#pragma once

// The engine's worker pool; private to src/engine. Chunks are worked on by a few threads
// at once and handed to the calling thread strictly in index order, so that what must
// run in order (the whole-file digest, appending frames) stays on one thread while the
// heavy work of every chunk runs in parallel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "lumra/core/engine/engine_error.h"
#include "lumra/core/engine/engine_options.h"
#include "lumra/core/result.h"

namespace lumra::core {

// The buffers of every slot of one run, in one mapping of their own, made once, reused
// for every chunk and returned whole when the run ends. Fresh pages cost a fault each on
// their first touch (in some virtual machines more than sealing the page), so nothing
// is zero-filled: every byte is written before it is read. Huge pages are not asked for:
// where the kernel compacts memory to grant them, a fault can stall for tens of
// milliseconds.
class SlotArena {
 public:
  explicit SlotArena(std::size_t bytes);
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;
  ~SlotArena();

  // What a buffer of `bytes` takes of an arena's size.
  [[nodiscard]] static constexpr std::size_t room_for(std::size_t bytes) noexcept {
    return (bytes + kAlignment - 1) & ~(kAlignment - 1);
  }

  // The next `bytes` of the arena; the room_for of all of them is at most its size.
  [[nodiscard]] std::span<std::uint8_t> take(std::size_t bytes) noexcept;

 private:
  // Buffers start on cache lines, so that two threads never write to one line.
  static constexpr std::size_t kAlignment = 64;

  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* next_ = nullptr;
};

// How many threads work and how many chunks may be under way at once. Chunk i works in
// slot i % window; a chunk starts only once its slot's previous chunk was accepted.
struct PoolShape {
  unsigned workers = 1;
  std::size_t window = 1;
};

inline constexpr unsigned kMaxEngineWorkers = 8;

[[nodiscard]] PoolShape pool_shape(const EngineOptions& options, std::uint64_t chunk_count);

using StepResult = Result<void, EngineError>;

// What is done with each chunk. `work` runs on a worker; it may call `announce` once, as
// soon as the chunk's input lies in its slot, and `on_input` then runs on the calling
// thread (in index order) while `work` goes on, so that what must see every chunk in
// order can start before the chunk's heavy work ends. Both may only read the input then.
// `accept` runs on the calling thread, in index order, once `work` succeeded.
struct ChunkSteps {
  std::function<StepResult(std::uint32_t index, std::size_t slot,
                           const std::function<void()>& announce)>
      work;
  std::function<void(std::uint32_t index, std::size_t slot)> on_input;  // may be empty
  std::function<StepResult(std::uint32_t index, std::size_t slot)> accept;
};

// Runs the steps for every index from `first` to `end` - 1, on the calling thread alone
// for one worker. The first failure in index order, of `work` or `accept`, is the answer;
// chunks past it are abandoned. Every thread is joined before this returns.
[[nodiscard]] StepResult run_chunk_pipeline(std::uint32_t first, std::uint32_t end, PoolShape shape,
                                            const ChunkSteps& steps);

}  // namespace lumra::core
