#include "chunk_pipeline.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace lumra::core {
namespace {

StepResult run_inline(std::uint32_t first, std::uint32_t end, const ChunkSteps& steps) {
  for (std::uint32_t index = first; index < end; ++index) {
    const auto announce = [&] {
      if (steps.on_input) steps.on_input(index, 0);
    };
    if (auto done = steps.work(index, 0, announce); !done) return done;
    if (auto taken = steps.accept(index, 0); !taken) return taken;
  }
  return {};
}

// What the workers and the calling thread share, under one lock. Workers wait for a
// free slot, the calling thread for its next chunk; each side wakes only the other.
class Pipeline {
 public:
  Pipeline(std::uint32_t first, std::uint32_t end, std::size_t window, const ChunkSteps& steps)
      : end_(end),
        window_(window),
        steps_(steps),
        next_start_(first),
        next_accept_(first),
        next_input_(first),
        slots_(window) {}

  // A worker's life: take the next chunk whose slot is free, work on it, report it.
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      slot_freed_.wait(lock, [&] {
        return stopped_ || next_start_ >= end_ || next_start_ - next_accept_ < window_;
      });
      if (stopped_ || next_start_ >= end_) return;
      const std::uint32_t index = next_start_++;
      const std::size_t slot = index % window_;
      lock.unlock();
      const auto announce = [&] { report(slot, [](Slot& s) { s.announced = true; }); };
      StepResult result = steps_.work(index, slot, announce);
      report(slot, [&](Slot& s) { s.finished = std::move(result); });
      lock.lock();
    }
  }

  // The calling thread's turn with chunk `index`: it waits for the chunk's end, and
  // meanwhile takes the input of this chunk and of the ones after it, in order, as soon
  // as each is announced; so the work that must see every chunk in order never waits
  // for a chunk's heavy part, only for its input.
  StepResult take(std::uint32_t index) {
    std::unique_lock lock(mutex_);
    Slot& state = slots_[index % window_];
    while (true) {
      const bool failed = state.finished && !state.finished->has_value();
      if (failed || (state.finished && (!steps_.on_input || next_input_ > index))) break;
      if (steps_.on_input && next_input_ < next_start_ && slots_[next_input_ % window_].announced) {
        const std::uint32_t input = next_input_++;
        lock.unlock();
        steps_.on_input(input, input % window_);
        lock.lock();
        continue;
      }
      chunk_ready_.wait(lock);
    }
    StepResult result = std::move(*state.finished);
    state = Slot{};
    return result;
  }

  void release(std::uint32_t index) {
    {
      const std::lock_guard lock(mutex_);
      next_accept_ = index + 1;
    }
    slot_freed_.notify_one();
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    slot_freed_.notify_all();
  }

 private:
  struct Slot {
    bool announced = false;
    std::optional<StepResult> finished;
  };

  template <class Change>
  void report(std::size_t slot, Change change) {
    {
      const std::lock_guard lock(mutex_);
      change(slots_[slot]);
    }
    chunk_ready_.notify_one();
  }

  const std::uint32_t end_;
  const std::size_t window_;
  const ChunkSteps& steps_;
  std::mutex mutex_;
  std::condition_variable slot_freed_;
  std::condition_variable chunk_ready_;
  std::uint32_t next_start_;
  std::uint32_t next_accept_;
  std::uint32_t next_input_;  // the next chunk whose input goes to on_input
  bool stopped_ = false;
  std::vector<Slot> slots_;
};

// Stops the pipeline and joins every worker however the calling thread leaves.
class Workers {
 public:
  explicit Workers(Pipeline& pipeline) : pipeline_(pipeline) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    pipeline_.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts up to `count` workers and answers how many run: a system short of threads
  // runs the chunks on fewer.
  std::size_t start(unsigned count) {
    try {
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { pipeline_.serve(); });
    } catch (const std::system_error&) {
    }
    return threads_.size();
  }

 private:
  Pipeline& pipeline_;
  std::vector<std::thread> threads_;
};

}  // namespace

SlotArena::SlotArena(std::size_t bytes) : mapped_(std::max<std::size_t>(bytes, 1)) {
  mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  next_ = static_cast<std::uint8_t*>(mapping_);
}

SlotArena::~SlotArena() {
  ::munmap(mapping_, mapped_);
}

std::span<std::uint8_t> SlotArena::take(std::size_t bytes) noexcept {
  const std::span<std::uint8_t> piece(next_, bytes);
  next_ += room_for(bytes);
  return piece;
}

PoolShape pool_shape(const EngineOptions& options, std::uint64_t chunk_count) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned wanted = options.workers != 0 ? options.workers : cores;
  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(
      {wanted, kMaxEngineWorkers, std::max<std::uint64_t>(chunk_count, 1)}));
  if (workers <= 1) return {};
  return {workers, std::size_t{workers} + (options.queue != 0 ? options.queue : workers)};
}

StepResult run_chunk_pipeline(std::uint32_t first, std::uint32_t end, PoolShape shape,
                              const ChunkSteps& steps) {
  if (shape.workers <= 1 || end - first <= 1) return run_inline(first, end, steps);
  Pipeline pipeline(first, end, shape.window, steps);
  Workers workers(pipeline);
  if (workers.start(shape.workers) == 0) return run_inline(first, end, steps);
  for (std::uint32_t index = first; index < end; ++index) {
    if (auto done = pipeline.take(index); !done) return done;
    if (auto taken = steps.accept(index, index % shape.window); !taken) return taken;
    pipeline.release(index);
  }
  return {};
}

}  // namespace lumra::core
