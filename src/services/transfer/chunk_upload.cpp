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

// Memory for the chunk tasks: a chunk and room for its frame per task that may run at
// once (never more tasks than chunks), in one arena, every page given up front in one call
// per buffer; every later task reuses the same pages.
class FrameBuffers {
 public:
  // One task's share.
  struct Set {
    std::span<std::uint8_t> chunk;
    std::span<std::uint8_t> room;
  };

  [[nodiscard]] static Result<std::shared_ptr<FrameBuffers>, ContainerError> create(
      std::size_t sets, bool compressed) {
    const std::size_t room_bytes = core::frame_room_bytes(core::kChunkSize, compressed);
    const std::size_t set_bytes =
        core::SlotArena::room_for(core::kChunkSize) + core::SlotArena::room_for(room_bytes);
    std::shared_ptr<FrameBuffers> buffers;
    try {
      buffers = std::shared_ptr<FrameBuffers>(new FrameBuffers(sets * set_bytes));
    } catch (const std::bad_alloc&) {
      return unexpected(ContainerError::os_error(ENOMEM));
    }
    for (std::size_t i = 0; i < sets; ++i) {
      const Set set{buffers->arena_.take(core::kChunkSize), buffers->arena_.take(room_bytes)};
      core::SlotArena::prepare(set.chunk);
      core::SlotArena::prepare(set.room);
      buffers->free_.push_back(set);
    }
    return buffers;
  }
  FrameBuffers(const FrameBuffers&) = delete;
  FrameBuffers& operator=(const FrameBuffers&) = delete;

  // A set nobody uses. Tasks give theirs back before their permits, so one is always free
  // for a task that holds a permit; the wait is only a safeguard.
  [[nodiscard]] Set take() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return !free_.empty(); });
    const Set set = free_.back();
    free_.pop_back();
    return set;
  }

  void give_back(Set set) {
    {
      const std::lock_guard lock(mutex_);
      free_.push_back(set);
    }
    returned_.notify_one();
  }

 private:
  explicit FrameBuffers(std::size_t bytes) : arena_(bytes) {}

  core::SlotArena arena_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Set> free_;
};

// One set of FrameBuffers, held for the life of a task. It holds whatever the last task
// left there; a task reads only what it has written itself.
class BorrowedBuffers {
 public:
  explicit BorrowedBuffers(std::shared_ptr<FrameBuffers> buffers)
      : buffers_(std::move(buffers)), set_(buffers_->take()) {}
  BorrowedBuffers(const BorrowedBuffers&) = delete;
  BorrowedBuffers& operator=(const BorrowedBuffers&) = delete;
  ~BorrowedBuffers() { buffers_->give_back(set_); }

  [[nodiscard]] std::span<std::uint8_t> chunk() const { return set_.chunk; }
  [[nodiscard]] std::span<std::uint8_t> room() const { return set_.room; }

 private:
  std::shared_ptr<FrameBuffers> buffers_;
  FrameBuffers::Set set_;
};

// Rebuilds frame `index` from the file as it is now. A file that changed since the
// manifest was built would give frames that no longer match it, and a box nobody can
// open; such a frame is never sent.
ChunkOutcome upload_chunk(const ChunkUploadJob& job, const BorrowedBuffers& buffers,
                          std::uint32_t index) {
  auto read = read_at(job.file.get(), buffers.chunk(), std::uint64_t{index} * core::kChunkSize);
  if (!read) return unexpected(ContainerError::with_text(Kind::Io, std::move(read.error())));

  const core::AesKey key(job.key.span().data(), core::kAesKeyBytes);
  auto length = core::seal_chunk_into(key, index, buffers.chunk().first(*read), job.compressed,
                                      buffers.room());
  if (!length) return unexpected(std::move(length.error()));
  const std::span<const std::uint8_t> frame = buffers.room().first(*length);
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
// idle, never more than one per permit, and it stays for the next task: each then keeps
// the pages its first task faulted in (its stack, its compressor's tables, its share of the
// heap), where a thread per chunk started cold every time and made the chunk phase about
// half again as slow as the seal it repeats. The threads hold the runner; once the phase has
// queued its last task they end when the queue is empty, so tasks still running after the
// phase has answered finish in the background.
class ChunkTaskRunner : public std::enable_shared_from_this<ChunkTaskRunner> {
 public:
  using Task = std::function<void()>;

  explicit ChunkTaskRunner(unsigned max_threads) : max_threads_(max_threads) {}

  // Queues `task`; answers the system's error when it would wait for a thread that could
  // not be started, and then the task is dropped unrun.
  [[nodiscard]] Result<void, std::string> submit(Task task) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() <= idle_ || threads_ == max_threads_) {
      queued_.notify_one();
      return {};
    }
    try {
      std::thread([runner = shared_from_this()] { runner->serve(); }).detach();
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
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      queued_.wait(lock, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // let go of its shares before the next wait
      lock.lock();
    }
  }

  const unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Task> queue_;
  unsigned threads_ = 0;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

// Queues the task of chunk `index`, which already holds a permit. Its outcome comes
// through the future, also when no thread could be started.
std::future<ChunkOutcome> spawn_chunk_task(ChunkTaskRunner& runner,
                                           const std::shared_ptr<const ChunkUploadJob>& job,
                                           const std::shared_ptr<Permits>& permits,
                                           const std::shared_ptr<FrameBuffers>& buffers,
                                           std::uint32_t index) {
  auto promise = std::make_shared<std::promise<ChunkOutcome>>();
  std::future<ChunkOutcome> outcome = promise->get_future();
  auto queued = runner.submit([job, permits, buffers, promise, index] {
    const PermitReturn permit(permits);
    try {
      // Given back before the permit, so that the task that permit starts next finds a
      // free set.
      const BorrowedBuffers borrowed(buffers);
      promise->set_value(upload_chunk(*job, borrowed, index));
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
  auto buffers = FrameBuffers::create(
      std::min<std::size_t>(static_cast<std::size_t>(permit_count), chunk_count), job->compressed);
  if (!buffers) return unexpected(std::move(buffers.error()));

  auto runner = std::make_shared<ChunkTaskRunner>(static_cast<unsigned>(permit_count));

  // Every task is started before any outcome is looked at, so a failure never keeps
  // later chunks from being sent.
  std::vector<std::future<ChunkOutcome>> outcomes;
  outcomes.reserve(chunk_count);
  for (std::uint32_t index = 0; index < chunk_count; ++index) {
    permits->acquire();
    outcomes.push_back(spawn_chunk_task(*runner, job, permits, *buffers, index));
  }
  runner->close();

  std::uint64_t done = 0;
  for (std::future<ChunkOutcome>& outcome : outcomes) {
    if (ChunkOutcome result = outcome.get(); !result) return result;
    emit_transfer_progress(events, kUploadProgressEvent, ++done, chunk_count);
  }
  return {};
}

}  // namespace lumra::services
