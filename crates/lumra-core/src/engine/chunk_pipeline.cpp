#include "chunk_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace lumra::core {
namespace {

// As many as a core does, on the machines the engine was measured on: past it, more
// threads only contend for the output file and the memory bus.
constexpr unsigned kDefaultEngineWorkers = 4;

unsigned bit(std::size_t stage) {
  return 1u << stage;
}

StepResult run_inline(std::uint32_t first, std::uint32_t end, std::span<const ChunkStage> stages) {
  for (std::uint32_t index = first; index < end; ++index) {
    for (const ChunkStage& stage : stages) {
      if (auto done = stage.step(index, 0); !done) return done;
    }
  }
  return {};
}

// What every thread of the run shares, under one lock. Each stage waits on a condition of
// its own and is woken only when a chunk it waits for may have become ready.
class Pipeline {
 public:
  Pipeline(std::uint32_t first, std::uint32_t end, std::size_t window,
           std::span<const ChunkStage> stages)
      : end_(end),
        stages_(stages),
        every_stage_(bit(stages.size()) - 1),
        slots_(window),
        next_(stages.size(), first),
        wake_(stages.size()) {}

  // The life of a thread of `stage`: the stage's next chunk, as soon as it may start,
  // until there is none left before the end or a failure.
  void serve(std::size_t stage) {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_[stage].wait(lock,
                        [&] { return stopped_ || (opened_ && (done(stage) || can_start(stage))); });
      if (stopped_ || done(stage)) return;
      const std::uint32_t index = next_[stage]++;
      Slot& slot = slot_of(index);
      if (stage == 0) slot = Slot{index, 0};
      ++running_;
      // Another worker of the stage may take the chunk after this one at once.
      if (stages_[stage].runs == ChunkStage::Runs::OnWorkers && can_start(stage)) {
        wake_[stage].notify_one();
      }
      lock.unlock();
      StepResult result = stages_[stage].step(index, index % slots_.size());
      lock.lock();
      finish(stage, index, std::move(result));
    }
  }

  // Lets the threads start on the chunks, once every one of them runs.
  void open() {
    {
      const std::lock_guard lock(mutex_);
      opened_ = true;
    }
    for (std::condition_variable& wake : wake_) wake.notify_all();
  }

  // Waits until every stage has finished every chunk it will start: the last stage may not
  // come after every other.
  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] {
      if (running_ != 0) return false;
      for (std::size_t stage = 0; stage < stages_.size(); ++stage) {
        if (!done(stage)) return false;
      }
      return true;
    });
  }

  // Ends every thread's wait; threads in a step end after it.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    for (std::condition_variable& wake : wake_) wake.notify_all();
  }

  [[nodiscard]] bool opened() {
    const std::lock_guard lock(mutex_);
    return opened_;
  }

  [[nodiscard]] StepResult answer() {
    const std::lock_guard lock(mutex_);
    if (failure_) return unexpected(std::move(failure_->error));
    return {};
  }

 private:
  struct Slot {
    std::optional<std::uint32_t> index;
    unsigned finished = 0;
  };
  struct Failure {
    std::uint32_t index;
    std::size_t stage;
    EngineError error;
  };

  Slot& slot_of(std::uint32_t index) { return slots_[index % slots_.size()]; }

  // The first chunk no stage may start.
  [[nodiscard]] std::uint32_t limit() const { return failure_ ? failure_->index : end_; }
  [[nodiscard]] bool done(std::size_t stage) const { return next_[stage] >= limit(); }

  [[nodiscard]] bool can_start(std::size_t stage) {
    const std::uint32_t index = next_[stage];
    if (index >= limit()) return false;
    const Slot& slot = slot_of(index);
    // Stage 0 takes the slot once its chunk before has passed every stage.
    if (stage == 0) return !slot.index || slot.finished == every_stage_;
    const unsigned after = stages_[stage].after;
    return slot.index == index && (slot.finished & after) == after;
  }

  void finish(std::size_t stage, std::uint32_t index, StepResult result) {
    --running_;
    idle_.notify_all();
    if (!result) {
      if (!failure_ || index < failure_->index ||
          (index == failure_->index && stage < failure_->stage)) {
        failure_.emplace(Failure{index, stage, std::move(result.error())});
      }
      for (std::condition_variable& wake : wake_) wake.notify_all();
      return;
    }
    Slot& slot = slot_of(index);
    slot.finished |= bit(stage);
    for (std::size_t later = 1; later < stages_.size(); ++later) {
      if ((stages_[later].after & bit(stage)) != 0) wake_[later].notify_one();
    }
    if (slot.finished == every_stage_) wake_[0].notify_one();
  }

  const std::uint32_t end_;
  const std::span<const ChunkStage> stages_;
  const unsigned every_stage_;
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> next_;  // by stage: the next chunk it starts
  std::vector<std::condition_variable> wake_;
  std::condition_variable idle_;  // a step has finished
  std::size_t running_ = 0;       // steps under way
  std::optional<Failure> failure_;
  bool opened_ = false;
  bool stopped_ = false;
};

// Stops the pipeline and joins every thread however the calling thread leaves.
class Threads {
 public:
  explicit Threads(Pipeline& pipeline) : pipeline_(pipeline) {}
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads() {
    pipeline_.stop();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts `count` threads serving `stage`; false when the system has no more threads.
  bool start(std::size_t stage, unsigned count) {
    try {
      for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this, stage] { pipeline_.serve(stage); });
      }
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  Pipeline& pipeline_;
  std::vector<std::thread> threads_;
};

}  // namespace

PoolShape pool_shape(const EngineOptions& options, std::uint64_t chunk_count,
                     std::size_t slot_bytes) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned wanted =
      options.workers != 0 ? options.workers : std::min(cores, kDefaultEngineWorkers);
  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(
      {wanted, kMaxEngineWorkers, std::max<std::uint64_t>(chunk_count, 1)}));
  if (workers <= 1) return {};
  std::uint64_t window = std::min<std::uint64_t>(
      std::uint64_t{workers} + (options.queue != 0 ? options.queue : workers), chunk_count);
  if (options.window_bytes != 0) {
    window = std::min<std::uint64_t>(window,
                                     options.window_bytes / std::max<std::size_t>(slot_bytes, 1));
  }
  if (window <= 1) return {};
  return {static_cast<unsigned>(std::min<std::uint64_t>(workers, window)),
          static_cast<std::size_t>(window)};
}

StepResult run_chunk_pipeline(std::uint32_t first, std::uint32_t end, PoolShape shape,
                              std::span<const ChunkStage> stages) {
  if (shape.workers <= 1 || end - first <= 1) return run_inline(first, end, stages);
  Pipeline pipeline(first, end, shape.window, stages);
  {
    Threads threads(pipeline);
    const std::size_t last = stages.size() - 1;
    bool started = true;
    for (std::size_t stage = 0; started && stage < last; ++stage) {
      const bool on_workers = stages[stage].runs == ChunkStage::Runs::OnWorkers;
      started = threads.start(stage, on_workers ? shape.workers : 1);
    }
    // A system short of threads runs the chunks on the calling thread alone; the threads
    // that did start end without a step.
    if (started) {
      pipeline.open();
      pipeline.serve(last);
      pipeline.wait_until_idle();
    }
  }
  if (!pipeline.opened()) return run_inline(first, end, stages);
  return pipeline.answer();
}

}  // namespace lumra::core
