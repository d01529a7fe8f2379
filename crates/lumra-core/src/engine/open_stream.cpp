#include "lumra/core/engine/open_stream.h"

#include <condition_variable>
#include <mutex>

#include "../container/frame_open.h"
#include "chunk_pipeline.h"
#include "lumra/core/container/decoder.h"
#include "open_slots.h"

namespace lumra::core {
namespace {

// Whose turn it is to ask the source for a frame. A frame is asked for once the one
// before it passed its digest check; after any failure nobody's turn comes again.
class SourceTurn {
 public:
  // Waits for the turn of frame `index`; false once the stream failed.
  [[nodiscard]] bool wait_for(std::uint32_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || next_ == index; });
    return !failed_;
  }

  void pass_after(std::uint32_t index) {
    change([&] { next_ = index + 1; });
  }
  void fail() {
    change([&] { failed_ = true; });
  }

 private:
  template <class Change>
  void change(Change apply) {
    {
      const std::lock_guard lock(mutex_);
      apply();
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t next_ = 0;
  bool failed_ = false;
};

// What a frame waiting for its turn answers once an earlier one failed. Never reported:
// the pipeline answers with the first failure in index order, which came before it.
EngineError abandoned() {
  return EngineError::input(ContainerError::with_text(ContainerError::Kind::Io, "abandoned"));
}

class StreamOpener {
 public:
  StreamOpener(InnerHeader header, AesKey key, const FrameSource& next_frame,
               const ChunkSink& take_chunk)
      : key_(key),
        decoder_(std::move(header), key),
        header_(decoder_.header()),
        next_frame_(next_frame),
        take_chunk_(take_chunk) {}

  Result<void, EngineError> run(const EngineOptions& options) {
    const PoolShape shape = pool_shape(options, header_.chunkCount);
    OpenSlots slots(header_, shape.window);
    const ChunkSteps steps{
        [&](std::uint32_t index, std::size_t slot, const std::function<void()>&) {
          return open(index, slots[slot]);
        },
        {},
        [&](std::uint32_t index, std::size_t slot) { return take(index, slots[slot]); },
    };
    if (auto opened =
            run_chunk_pipeline(0, static_cast<std::uint32_t>(header_.chunkCount), shape, steps);
        !opened) {
      return opened;
    }
    if (auto finished = decoder_.finish_decoder(); !finished) {
      return unexpected(EngineError::content(std::move(finished.error())));
    }
    return {};
  }

 private:
  // A worker's part: the frame from the source in its turn, its digest check, which hands
  // the turn on, then its decryption and inflation while the next frame arrives.
  Result<void, EngineError> open(std::uint32_t index, OpenSlot& slot) {
    if (!turn_.wait_for(index)) return unexpected(abandoned());
    auto received = next_frame_(index, slot.frame.first(header_.chunkFrameSizes[index]));
    if (!received) return fail(EngineError::input(std::move(received.error())));
    const auto frame = slot.frame.first(*received);
    auto nonce = check_frame(header_, key_, index, frame);
    if (!nonce) return fail(EngineError::content(std::move(nonce.error())));
    turn_.pass_after(index);
    if (auto opened = open_in_slot(header_, key_, index, *nonce, frame, slot); !opened) {
      return fail(EngineError::content(std::move(opened.error())));
    }
    return {};
  }

  // The calling thread's part, in index order: the decoder's count and whole-file digest,
  // then the caller's sink.
  Result<void, EngineError> take(std::uint32_t index, const OpenSlot& slot) {
    if (auto taken = decoder_.accept_chunk(slot.chunk); !taken) {
      return fail(EngineError::content(std::move(taken.error())));
    }
    if (auto given = take_chunk_(index, slot.chunk); !given) {
      return fail(EngineError::output(std::move(given.error())));
    }
    return {};
  }

  Result<void, EngineError> fail(EngineError error) {
    turn_.fail();
    return unexpected(std::move(error));
  }

  const AesKey key_;
  ChunkDecoder decoder_;
  const InnerHeader& header_;
  const FrameSource& next_frame_;
  const ChunkSink& take_chunk_;
  SourceTurn turn_;
};

}  // namespace

Result<void, EngineError> open_frame_stream(InnerHeader header, AesKey key,
                                            const FrameSource& next_frame,
                                            const ChunkSink& take_chunk,
                                            const EngineOptions& options) {
  StreamOpener opener(std::move(header), key, next_frame, take_chunk);
  return opener.run(options);
}

}  // namespace lumra::core
