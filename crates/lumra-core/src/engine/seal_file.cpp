#include "lumra/core/engine/seal_file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../container/header_layout.h"
#include "chunk_pipeline.h"
#include "file_io.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/safety/mime.h"

namespace lumra::core {
namespace {

using Kind = ContainerError::Kind;

EngineError read_failed(int error) {
  return EngineError::input(ContainerError::os_error(error));
}
EngineError source_changed() {
  return EngineError::input(
      ContainerError::with_text(Kind::Io, "file changed size while it was read"));
}
EngineError write_failed(int error) {
  return EngineError::output(ContainerError::os_error(error));
}

std::uint64_t chunk_length(std::uint64_t file_size, std::uint32_t index) {
  return std::min<std::uint64_t>(kChunkSize, file_size - std::uint64_t{index} * kChunkSize);
}

// Where the frames go: straight into the container, which never grows past its final
// size, so that sealing needs no room beyond the container's own. A stored container's
// header length is known before its frames are sealed, so each frame is written in its
// place by the thread that sealed it. A gzip container's is not, since it lists the
// frames' sizes: its frames are written in order behind room for the shortest header it
// can have, and moved up by what the header takes beyond that (a few kilobytes at most)
// once it is known. Without an output (seal_file_headers) frames go nowhere.
class FrameDestination {
 public:
  FrameDestination() = default;
  FrameDestination(StagedFile& out, std::size_t call_bytes) : out_(&out), call_bytes_(call_bytes) {}

  // Frames go from `frames_at` on: in their places for a stored container, one after
  // another for a gzip one.
  void start(bool compressed, std::uint64_t frames_at) {
    compressed_ = compressed;
    frames_at_ = frames_at;
    appended_ = 0;
  }

  // Whether the sealing threads write their own frames, or the calling thread in order.
  [[nodiscard]] bool written_in_parallel() const noexcept { return !compressed_; }

  [[nodiscard]] Result<void, EngineError> write(std::uint32_t index,
                                                std::span<const std::uint8_t> frame) {
    if (out_ == nullptr) return {};
    // Every stored frame before the last holds a whole chunk; gzip frames come in order,
    // from one thread.
    const std::uint64_t at =
        compressed_ ? frames_at_ + appended_
                    : frames_at_ + std::uint64_t{index} * (kChunkSize + kFrameOverheadBytes);
    if (auto put = write_at(out_->fd(), frame, at, call_bytes_); !put) {
      return unexpected(write_failed(put.error()));
    }
    if (compressed_) appended_ += frame.size();
    return {};
  }

  // Drops the frames written so far, before the frames are sealed again from the start.
  [[nodiscard]] Result<void, EngineError> restart() {
    if (out_ == nullptr) return {};
    if (::ftruncate(out_->fd(), 0) != 0) return unexpected(write_failed(errno));
    return {};
  }

  [[nodiscard]] Result<void, EngineError> finish(const SealedHeaders& headers) {
    if (out_ == nullptr) return {};
    const std::uint64_t frames_at = kOuterHeaderBytes + headers.sealedInnerHeader.size();
    // The frames were placed for the header length worked out up front; a header of
    // another length (or, for gzip, a shorter one) would make a broken file, so none is
    // written.
    if (compressed_ ? frames_at < frames_at_ : frames_at != frames_at_) {
      return unexpected(EngineError::content(ContainerError::with_text(
          Kind::BadInput, "inner header length differs from the one laid out")));
    }
    if (frames_at > frames_at_) {
      if (auto moved = move_up(out_->fd(), frames_at_, frames_at, appended_, call_bytes_); !moved) {
        return unexpected(write_failed(moved.error()));
      }
    }
    if (auto put = write_at(out_->fd(), headers.outerHeader, 0, call_bytes_); !put) {
      return unexpected(write_failed(put.error()));
    }
    if (auto put = write_at(out_->fd(), headers.sealedInnerHeader, kOuterHeaderBytes, call_bytes_);
        !put) {
      return unexpected(write_failed(put.error()));
    }
    return {};
  }

 private:
  StagedFile* out_ = nullptr;
  std::size_t call_bytes_ = 0;
  bool compressed_ = false;
  std::uint64_t frames_at_ = 0;
  std::uint64_t appended_ = 0;  // gzip frame bytes written
};

// One slot of the pipeline: a chunk, its frame, and the frame's digest.
struct SealSlot {
  static std::size_t room_bytes() { return frame_room_bytes(kChunkSize, true); }
  static std::size_t arena_bytes() {
    return SlotArena::room_for(kChunkSize) + SlotArena::room_for(room_bytes());
  }
  explicit SealSlot(SlotArena& arena)
      : chunk(arena.take(kChunkSize)), room(arena.take(room_bytes())) {}

  std::span<std::uint8_t> chunk;
  std::span<std::uint8_t> room;  // enough for a gzip member's frame, and so for a stored one
  std::span<const std::uint8_t> plaintext;
  std::span<const std::uint8_t> frame;
  Sha256Digest digest{};
  // The chunk's pages are given by the reader, the room's by the worker that first seals
  // in the slot, so that the reader, which the whole-file digest waits for, does half.
  bool chunk_prepared = false;
  bool room_prepared = false;
};

// Chunk 0's gzip trial, made on a thread of its own over a copy of the chunk. Most large
// files (media, archives) turn gzip down, and a trial costs as long as hashing a dozen
// chunks; so while it runs the file is sealed as if gzip were turned down, and sealed
// again from the start, with the trial's frame for chunk 0, when gzip is kept.
class CompressionTrial {
 public:
  explicit CompressionTrial(SlotArena& arena)
      : buffer_(arena.take(kChunkSize)), room_(arena.take(SealSlot::room_bytes())) {}
  CompressionTrial(const CompressionTrial&) = delete;
  CompressionTrial& operator=(const CompressionTrial&) = delete;
  ~CompressionTrial() { end(); }

  // Starts the thread, which readies its buffers while chunk 0 is read; false when the
  // system has no more threads.
  [[nodiscard]] bool start(AesKey key) {
    try {
      thread_ = std::thread([this, key] { run(key); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Hands chunk 0 over; it must stay as it is until await_copy returns.
  void offer(std::span<const std::uint8_t> chunk) {
    {
      const std::lock_guard lock(mutex_);
      offered_ = chunk;
    }
    changed_.notify_all();
  }

  void await_copy() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return copied_; });
  }

  // Whether the trial has kept gzip or failed, so that frames sealed without gzip are of
  // no use.
  [[nodiscard]] bool overturned() const noexcept {
    return overturned_.load(std::memory_order_acquire);
  }

  // Waits for the trial's chunk 0 frame and decisions; none when chunk 0 was never
  // offered.
  [[nodiscard]] const std::optional<Result<FirstFrame, ContainerError>>& outcome() {
    end();
    return outcome_;
  }

  // Valid once outcome() has answered a frame.
  [[nodiscard]] const FirstFrame& first() const { return outcome_->value(); }
  [[nodiscard]] std::span<const std::uint8_t> chunk() const noexcept { return chunk_; }
  [[nodiscard]] std::span<const std::uint8_t> frame() const noexcept {
    return room_.first(outcome_->value().frameLength);
  }

 private:
  void run(AesKey key) {
    SlotArena::prepare(buffer_);
    SlotArena::prepare(room_);
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return offered_ || ended_; });
      if (!offered_) return;
      chunk_ = buffer_.first(offered_->size());
      std::ranges::copy(*offered_, chunk_.begin());
      copied_ = true;
    }
    changed_.notify_all();
    outcome_ = seal_first_chunk_into(key, chunk_, true, room_);
    overturned_.store(!*outcome_ || (*outcome_)->compressed, std::memory_order_release);
  }

  void end() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  const std::span<std::uint8_t> buffer_;
  const std::span<std::uint8_t> room_;
  std::span<std::uint8_t> chunk_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::span<const std::uint8_t>> offered_;
  bool copied_ = false;
  bool ended_ = false;
  std::atomic<bool> overturned_ = false;
  std::optional<Result<FirstFrame, ContainerError>> outcome_;
  std::thread thread_;
};

// Stages of a chunk: read in order, hashed in order into the whole-file digest while the
// workers seal it, then recorded in the inner header's lists in order.
enum Stage : unsigned { kRead, kHash, kSeal, kRecord };

// Seals a file chunk by chunk on the pool. Each chunk is read in order and its plaintext
// hashed into the whole-file digest on a thread of its own while the workers compress,
// seal and hash its frame; so the digest, the one part that cannot be split, runs from the
// first chunk on and never waits for a worker. Chunk 0's worker takes the container's
// decisions (content type, compression, layout); the others wait for them before they
// seal. With several workers and gzip allowed, every chunk is first sealed without gzip
// while chunk 0's trial runs beside them (see CompressionTrial).
class FileSealer {
 public:
  // `file_size` passed the chunk count check.
  FileSealer(int in_fd, AesKey key, std::uint64_t file_size, const SealOptions& options,
             FrameDestination& destination)
      : in_fd_(in_fd),
        key_(key),
        file_size_(file_size),
        chunk_count_(chunk_count_for_size(file_size)),
        options_(options),
        destination_(destination),
        sealer_(key, chunk_count_, options.allow_compression) {}

  Result<SealedHeaders, EngineError> run(std::string_view name) {
    filename_ = sanitize_filename(name);
    const PoolShape shape = pool_shape(options_, chunk_count_, SealSlot::arena_bytes());
    const bool may_speculate = options_.allow_compression && shape.workers > 1;
    SlotArena arena((shape.window + (may_speculate ? 1 : 0)) * SealSlot::arena_bytes());
    slots_.reserve(shape.window);
    for (std::size_t i = 0; i < shape.window; ++i) slots_.emplace_back(arena);
    std::optional<CompressionTrial> trial;
    if (may_speculate) {
      trial.emplace(arena);
      if (trial->start(key_)) trial_ = &*trial;
    }
    speculating_ = trial_ != nullptr;
    auto sealed = seal_frames(shape);
    if (speculating_) {
      if (auto settled = settle_speculation(shape, sealed); !settled) {
        return unexpected(std::move(settled.error()));
      }
    }
    if (!sealed) return unexpected(std::move(sealed.error()));
    auto headers = std::move(sealer_).finish(std::move(filename_), file_size_);
    if (!headers) return unexpected(EngineError::content(std::move(headers.error())));
    if (auto finished = destination_.finish(*headers); !finished) {
      return unexpected(std::move(finished.error()));
    }
    return std::move(*headers);
  }

 private:
  StepResult seal_frames(PoolShape shape) {
    using Runs = ChunkStage::Runs;
    const ChunkStage stages[] = {
        {Runs::InOrder, 0,
         [&](std::uint32_t index, std::size_t slot) { return read_chunk(index, slots_[slot]); }},
        {Runs::InOrder, 1u << kRead,
         [&](std::uint32_t, std::size_t slot) -> StepResult {
           sealer_.add_plaintext(slots_[slot].plaintext);
           return {};
         }},
        {Runs::OnWorkers, 1u << kRead,
         [&](std::uint32_t index, std::size_t slot) { return seal(index, slots_[slot]); }},
        {Runs::InOrder, (1u << kHash) | (1u << kSeal),
         [&](std::uint32_t index, std::size_t slot) { return record(index, slots_[slot]); }},
    };
    return run_chunk_pipeline(0, static_cast<std::uint32_t>(chunk_count_), shape, stages);
  }

  // Once the frames were sealed without gzip: a failed trial is the answer, as chunk 0's
  // failure comes first; a trial that keeps gzip has every chunk sealed again, with the
  // trial's frame for chunk 0; otherwise `sealed` stands, whether it failed or not.
  StepResult settle_speculation(PoolShape shape, StepResult& sealed) {
    speculating_ = false;
    const auto& outcome = trial_->outcome();
    if (!outcome) return {};
    if (!*outcome) return unexpected(EngineError::content(outcome->error()));
    if (!(*outcome)->compressed) return {};
    if (auto restarted = destination_.restart(); !restarted) return restarted;
    sealer_ = ContainerSealer(key_, chunk_count_, options_.allow_compression);
    progress_shown_ = done_;
    done_ = 0;
    sealed = seal_frames(shape);
    return {};
  }

  // A worker's part: everything of a chunk that does not depend on the chunks before it.
  StepResult seal(std::uint32_t index, SealSlot& slot) {
    if (!slot.room_prepared) {
      SlotArena::prepare(slot.room);
      slot.room_prepared = true;
    }
    if (!speculating_) {
      // The others wait for chunk 0's decisions, so every way out of it tells them.
      if (index == 0) return publish_decisions(decide(slot));
      if (!await_decisions()) return unexpected(abandoned());
    }
    auto length = seal_chunk_into(key_, index, slot.plaintext, compressed_, slot.room);
    if (!length) return unexpected(EngineError::content(std::move(length.error())));
    slot.frame = slot.room.first(*length);
    slot.digest = sha256(slot.frame);
    if (destination_.written_in_parallel()) return destination_.write(index, slot.frame);
    return {};
  }

  StepResult read_chunk(std::uint32_t index, SealSlot& slot) {
    if (!slot.chunk_prepared) {
      SlotArena::prepare(slot.chunk);
      slot.chunk_prepared = true;
    }
    const auto chunk = slot.chunk.first(chunk_length(file_size_, index));
    auto read = read_at(in_fd_, chunk, std::uint64_t{index} * kChunkSize);
    if (!read) return unexpected(read_failed(read.error()));
    if (*read != chunk.size()) return unexpected(source_changed());
    if (index + 1 == chunk_count_) {
      if (auto ended = check_source_ends(); !ended) return ended;
    }
    slot.plaintext = chunk;
    if (index == 0 && speculating_) return speculate(slot);
    return {};
  }

  // A source that grew while it was read would have its first bytes sealed as if they
  // were all of it; a byte past the size taken up front shows the growth.
  StepResult check_source_ends() const {
    std::uint8_t beyond = 0;
    auto read = read_at(in_fd_, std::span(&beyond, 1), file_size_);
    if (!read) return unexpected(read_failed(read.error()));
    if (*read != 0) return unexpected(source_changed());
    return {};
  }

  // Lays the frames out for a container without gzip, before any worker seals one, and
  // hands chunk 0 to the trial.
  StepResult speculate(const SealSlot& slot) {
    first_ = FirstFrame{sniff_mime(slot.plaintext), false, 0};
    lay_out();
    trial_->offer(slot.plaintext);
    return {};
  }

  void lay_out() {
    const std::uint64_t header_length =
        compressed_ ? shortest_gzip_sealed_header_length(filename_, first_.mime, file_size_)
                    : stored_sealed_header_length(filename_, first_.mime, file_size_);
    destination_.start(compressed_, kOuterHeaderBytes + header_length);
  }

  // Chunk 0's frame and decisions, taken from the trial when it was made on the same bytes.
  Result<FirstFrame, ContainerError> seal_first(SealSlot& slot) {
    if (trial_ != nullptr && std::ranges::equal(slot.plaintext, trial_->chunk())) {
      std::ranges::copy(trial_->frame(), slot.room.begin());
      return trial_->first();
    }
    return seal_first_chunk_into(key_, slot.plaintext, options_.allow_compression, slot.room);
  }

  // Chunk 0: the content type, the compression and so the layout of the frames.
  StepResult decide(SealSlot& slot) {
    auto first = seal_first(slot);
    if (!first) return unexpected(EngineError::content(std::move(first.error())));
    first_ = *first;
    compressed_ = first_.compressed;
    lay_out();
    slot.frame = slot.room.first(first_.frameLength);
    slot.digest = sha256(slot.frame);
    if (destination_.written_in_parallel()) return destination_.write(0, slot.frame);
    return {};
  }

  StepResult publish_decisions(StepResult decided) {
    {
      const std::lock_guard lock(decision_mutex_);
      decided_ = decided.has_value();
    }
    decision_made_.notify_all();
    return decided;
  }

  // Whether chunk 0 took the container's decisions; false when it failed, whose error is
  // then the answer, coming first in index order.
  bool await_decisions() {
    std::unique_lock lock(decision_mutex_);
    decision_made_.wait(lock, [&] { return decided_.has_value(); });
    return *decided_;
  }

  static EngineError abandoned() {
    return EngineError::content(ContainerError::with_text(Kind::BadInput, "sealing abandoned"));
  }

  // The calling thread's part, in index order: the lists of the inner header.
  StepResult record(std::uint32_t index, const SealSlot& slot) {
    if (speculating_) {
      // Frames sealed without gzip are no use once the trial keeps it.
      if (trial_->overturned()) return unexpected(abandoned());
      // Chunk 0's slot is taken by another chunk once this step returns.
      if (index == 0) trial_->await_copy();
    }
    if (index == 0) sealer_.take_decisions(first_);
    sealer_.record_frame(slot.digest, slot.frame.size());
    if (!destination_.written_in_parallel()) {
      if (auto written = destination_.write(index, slot.frame); !written) return written;
    }
    done_ += slot.plaintext.size();
    // Sealing again from the start does not take the progress shown back.
    if (options_.progress && (!progress_shown_ || done_ > *progress_shown_)) {
      options_.progress(done_, file_size_);
    }
    return {};
  }

  const int in_fd_;
  const AesKey key_;
  const std::uint64_t file_size_;
  const std::uint64_t chunk_count_;
  const SealOptions& options_;
  FrameDestination& destination_;
  ContainerSealer sealer_;
  std::string filename_;
  std::vector<SealSlot> slots_;
  std::uint64_t done_ = 0;
  std::optional<std::uint64_t> progress_shown_;
  // While set, every chunk is sealed without gzip beside chunk 0's trial.
  bool speculating_ = false;
  CompressionTrial* trial_ = nullptr;
  // Set by chunk 0's worker before it tells the others.
  FirstFrame first_;
  bool compressed_ = false;
  std::mutex decision_mutex_;
  std::condition_variable decision_made_;
  std::optional<bool> decided_;
};

// The source's size, from its descriptor, once it is known to fit in a container.
Result<std::uint64_t, EngineError> source_size(int in_fd) {
  auto size = regular_file_size(in_fd);
  if (!size) return unexpected(EngineError::input(std::move(size.error())));
  if (auto fits = check_chunk_count(chunk_count_for_size(*size)); !fits) {
    return unexpected(EngineError::content(std::move(fits.error())));
  }
  return *size;
}

}  // namespace

Result<SealedFile, EngineError> seal_file(int in_fd, AesKey key, std::string_view name,
                                          int out_dir_fd, const SealOptions& options) {
  auto size = source_size(in_fd);
  if (!size) return unexpected(std::move(size.error()));
  auto out = StagedFile::create(out_dir_fd);
  if (!out) return unexpected(EngineError::output(std::move(out.error())));
  FrameDestination destination(*out, write_call_bytes(options));
  auto headers = FileSealer(in_fd, key, *size, options, destination).run(name);
  if (!headers) return unexpected(std::move(headers.error()));
  return SealedFile{std::move(*out), std::move(*headers)};
}

Result<SealedHeaders, EngineError> seal_file_headers(int in_fd, AesKey key, std::string_view name,
                                                     const SealOptions& options) {
  auto size = source_size(in_fd);
  if (!size) return unexpected(std::move(size.error()));
  FrameDestination nowhere;
  return FileSealer(in_fd, key, *size, options, nowhere).run(name);
}

}  // namespace lumra::core
