#include "services/transfer/chunk_upload.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/engine/slot_arena.h"

namespace lumra::services {
namespace {

using core::ContainerError;
using Kind = ContainerError::Kind;
using ChunkOutcome = Result<void, ContainerError>;
using Permits = std::counting_semaphore<kMaxChunkTasks>;

constexpr std::string_view kFrameContentType = "application/octet-stream";

ContainerError network_error(std::string text) {
  return ContainerError::with_text(Kind::Network, std::move(text));
}

std::string chunk_label(std::uint32_t index) {
  return "chunk #" + std::to_string(index);
}

bool is_accepted(long status) {
  return (status >= 200 && status <= 299) || status == 409;
}
bool is_worth_retrying(long status) {
  return status == 429 || (status >= 500 && status <= 599);
}

ChunkOutcome post_frame(const TransferClient& transfer, const std::string& url, std::uint32_t index,
                        std::span<const std::uint8_t> frame) {
  ContainerError failure = network_error({});
  for (unsigned attempt = 0; attempt < kChunkAttempts; ++attempt) {
    auto status = transfer.client.post(url, kFrameContentType, frame);
    if (status && is_accepted(*status)) return {};
    if (status) {
      failure = network_error(chunk_label(index) + " HTTP " + http_status_text(*status));
      if (!is_worth_retrying(*status)) return unexpected(std::move(failure));
    } else {
      failure = network_error(chunk_label(index) + ": " + status.error().message);
    }
    if (attempt + 1 < kChunkAttempts) std::this_thread::sleep_for(kChunkRetryStep * (attempt + 1));
  }
  return unexpected(std::move(failure));
}

// One thread's buffers: a chunk and room for its frame. They hold whatever the thread's
// last task left there; a task reads only what it has written itself.
struct FrameBuffers {
  std::span<std::uint8_t> chunk;
  std::span<std::uint8_t> room;
};

// Rebuilds frame `index` from the file as it is now. A file that changed since the
// manifest was built would give frames that no longer match it, and a box nobody can
// open; such a frame is never sent.
ChunkOutcome upload_chunk(const ChunkUploadJob& job, const FrameBuffers& buffers,
                          std::uint32_t index) {
  auto read = read_at(job.file.get(), buffers.chunk, std::uint64_t{index} * core::kChunkSize);
  if (!read) return unexpected(ContainerError::with_text(Kind::Io, std::move(read.error())));

  const core::AesKey key(job.key.span().data(), core::kAesKeyBytes);
  auto length =
      core::seal_chunk_into(key, index, buffers.chunk.first(*read), job.compressed, buffers.room);
  if (!length) return unexpected(std::move(length.error()));
  const std::span<const std::uint8_t> frame = buffers.room.first(*length);
  if (!core::constant_time_equal(core::sha256_hex(frame), job.frame_digests.at(index))) {
    return unexpected(ContainerError::with_text(
        Kind::Io, "file changed during upload (" + chunk_label(index) + ")"));
  }
  const std::string url =
      job.transfer.base_url + "/api/box/" + job.box_id + "/chunks/" + std::to_string(index);
  return post_frame(job.transfer, url, index, frame);
}

// Gives the permit back however the task ends.
class PermitReturn {
 public:
  explicit PermitReturn(std::shared_ptr<Permits> permits) : permits_(std::move(permits)) {}
  PermitReturn(const PermitReturn&) = delete;
  PermitReturn& operator=(const PermitReturn&) = delete;
  ~PermitReturn() { permits_->release(); }

 private:
  std::shared_ptr<Permits> permits_;
};

// The threads the chunk tasks run on. A thread is started only when a task finds none
// idle, never more than `max_threads` (one per permit, never more than chunks), and it
// stays for the next task: each then keeps the pages its first task faulted in (its stack,
// its compressor's tables, its share of the heap, its frame buffers), where a thread per
// chunk started cold every time and made the chunk phase about half again as slow as the
// seal it repeats. The threads hold the runner; once the phase has queued its last task
// they end when the queue is empty, so tasks still running after the phase has answered
// finish in the background.
class ChunkTaskRunner : public std::enable_shared_from_this<ChunkTaskRunner> {
 public:
  using Task = std::function<void(const FrameBuffers&)>;

  // The buffers of every thread that may start, in one arena.
  [[nodiscard]] static Result<std::shared_ptr<ChunkTaskRunner>, ContainerError> create(
      unsigned max_threads, bool compressed) {
    const std::size_t room_bytes = core::frame_room_bytes(core::kChunkSize, compressed);
    const std::size_t thread_bytes =
        core::SlotArena::room_for(core::kChunkSize) + core::SlotArena::room_for(room_bytes);
    std::shared_ptr<ChunkTaskRunner> runner;
    try {
      runner = std::shared_ptr<ChunkTaskRunner>(new ChunkTaskRunner(max_threads * thread_bytes));
    } catch (const std::bad_alloc&) {
      return unexpected(ContainerError::os_error(ENOMEM));
    }
    for (unsigned i = 0; i < max_threads; ++i) {
      runner->buffers_.push_back(
          {runner->arena_.take(core::kChunkSize), runner->arena_.take(room_bytes)});
    }
    return runner;
  }

  // Queues `task`; answers the system's error when it would wait for a thread that could
  // not be started, and then the task is dropped unrun.
  [[nodiscard]] Result<void, std::string> submit(Task task) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_ || threads_ == buffers_.size()) {
      queued_.notify_one();
      return {};
    }
    try {
      std::thread([runner = shared_from_this(), buffers = buffers_[threads_]] {
        runner->serve(buffers);
      }).detach();
      ++threads_;
    } catch (const std::system_error& error) {
      if (threads_ == 0) {
        queue_.pop_back();
        return unexpected(std::string(error.what()));
      }
    }
    return {};
  }

  // No task comes after this; idle threads end.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    queued_.notify_all();
  }

 private:
  explicit ChunkTaskRunner(std::size_t arena_bytes) : arena_(arena_bytes) {}

  void serve(const FrameBuffers& buffers) {
    core::SlotArena::prepare(buffers.chunk);
    core::SlotArena::prepare(buffers.room);
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      queued_.wait(lock, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task(buffers);
      task = nullptr;  // let go of its shares before the next wait
      lock.lock();
    }
  }

  core::SlotArena arena_;
  std::vector<FrameBuffers> buffers_;  // by thread, in the order they start
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

// Queues the task of chunk `index`, which already holds a permit. Its outcome comes
// through the future, also when no thread could be started.
std::future<ChunkOutcome> spawn_chunk_task(ChunkTaskRunner& runner,
                                           const std::shared_ptr<const ChunkUploadJob>& job,
                                           const std::shared_ptr<Permits>& permits,
                                           std::uint32_t index) {
  auto promise = std::make_shared<std::promise<ChunkOutcome>>();
  std::future<ChunkOutcome> outcome = promise->get_future();
  auto queued = runner.submit([job, permits, promise, index](const FrameBuffers& buffers) {
    const PermitReturn permit(permits);
    try {
      promise->set_value(upload_chunk(*job, buffers, index));
    } catch (const std::exception& error) {
      promise->set_value(unexpected(network_error(chunk_label(index) + ": " + error.what())));
    }
  });
  if (!queued) {
    permits->release();
    promise->set_value(unexpected(network_error("failed to spawn thread: " + queued.error())));
  }
  return outcome;
}

}  // namespace

Result<void, ContainerError> upload_chunks(std::shared_ptr<const ChunkUploadJob> job,
                                           unsigned max_tasks, EventSink& events) {
  const auto permit_count = static_cast<std::ptrdiff_t>(std::clamp(max_tasks, 1U, kMaxChunkTasks));
  auto permits = std::make_shared<Permits>(permit_count);
  const auto chunk_count = static_cast<std::uint32_t>(job->frame_digests.size());
  auto runner = ChunkTaskRunner::create(std::min(static_cast<unsigned>(permit_count), chunk_count),
                                        job->compressed);
  if (!runner) return unexpected(std::move(runner.error()));

  // Every task is started before any outcome is looked at, so a failure never keeps
  // later chunks from being sent.
  std::vector<std::future<ChunkOutcome>> outcomes;
  outcomes.reserve(chunk_count);
  for (std::uint32_t index = 0; index < chunk_count; ++index) {
    permits->acquire();
    outcomes.push_back(spawn_chunk_task(**runner, job, permits, index));
  }
  (*runner)->close();

  std::uint64_t done = 0;
  for (std::future<ChunkOutcome>& outcome : outcomes) {
    if (ChunkOutcome result = outcome.get(); !result) return result;
    emit_transfer_progress(events, kUploadProgressEvent, ++done, chunk_count);
  }
  return {};
}

}  // namespace lumra::services
