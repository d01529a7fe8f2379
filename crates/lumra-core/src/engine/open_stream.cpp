#include "lumra/core/engine/open_stream.h"

#include "chunk_pipeline.h"
#include "lumra/core/container/decoder.h"
#include "lumra/core/crypto/sha256.h"
#include "open_slots.h"

namespace lumra::core {
namespace {

// Stages of a frame: received and checked, opened, then hashed in order for the whole-file
// check while the sink takes the chunk. A chunk whose plaintext is hashed before the sink
// may take it stays in its slot for both; side by side, more of the window is left to the
// frames arriving and being opened (a download of 4 MiB chunks was held back by it).
enum Stage : unsigned { kReceive, kOpen, kHash, kSink };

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
    const PoolShape shape = pool_shape(options, header_.chunkCount, OpenSlots::slot_bytes(header_));
    OpenSlots slots(header_, shape.window);
    using Runs = ChunkStage::Runs;
    const ChunkStage stages[] = {
        {Runs::InOrder, 0,
         [&](std::uint32_t index, std::size_t slot) {
           return receive(index, slots.filled_next(slot));
         }},
        {Runs::OnWorkers, 1u << kReceive,
         [&](std::uint32_t index, std::size_t slot) { return open(index, slots[slot]); }},
        {Runs::InOrder, 1u << kOpen,
         [&](std::uint32_t, std::size_t slot) { return hash(slots[slot]); }},
        {Runs::InOrder, 1u << kOpen,
         [&](std::uint32_t index, std::size_t slot) { return sink(index, slots[slot]); }},
    };
    if (auto opened =
            run_chunk_pipeline(0, static_cast<std::uint32_t>(header_.chunkCount), shape, stages);
        !opened) {
      return opened;
    }
    if (auto finished = decoder_.finish_decoder(); !finished) {
      return unexpected(EngineError::content(std::move(finished.error())));
    }
    return {};
  }

 private:
  // The frame from the source and its digest check; the next frame is asked for as soon
  // as this one passed, while it is opened.
  Result<void, EngineError> receive(std::uint32_t index, OpenSlot& slot) {
    const auto room = slot.room.first(header_.chunkFrameSizes[index]);
    std::size_t digested = 0;
    const auto digest_up_to = [&](std::size_t filled) {
      if (filled <= digested || filled > room.size()) return;
      frame_digest_.update(room.subspan(digested, filled - digested));
      digested = filled;
    };
    const FrameArrival arrived = digest_up_to;
    auto received = next_frame_(index, room, arrived);
    if (!received) {
      static_cast<void>(frame_digest_.finish());
      return unexpected(EngineError::input(std::move(received.error())));
    }
    if (*received > room.size()) {
      static_cast<void>(frame_digest_.finish());
      return unexpected(
          EngineError::content(ContainerError::chunk(ContainerError::Kind::FrameSize, index)));
    }
    // A source that reported more than it put in the room gets a digest that cannot match.
    digest_up_to(*received);
    const Sha256Digest digest = frame_digest_.finish();
    if (auto checked = check_in_slot(header_, key_, index, *received, digest, slot); !checked) {
      return unexpected(EngineError::content(std::move(checked.error())));
    }
    return {};
  }

  Result<void, EngineError> open(std::uint32_t index, OpenSlot& slot) const {
    if (auto opened = open_in_slot(header_, key_, index, slot); !opened) {
      return unexpected(EngineError::content(std::move(opened.error())));
    }
    return {};
  }

  Result<void, EngineError> hash(const OpenSlot& slot) {
    if (auto taken = decoder_.accept_chunk(slot.chunk); !taken) {
      return unexpected(EngineError::content(std::move(taken.error())));
    }
    return {};
  }

  Result<void, EngineError> sink(std::uint32_t index, const OpenSlot& slot) const {
    if (auto given = take_chunk_(index, slot.chunk); !given) {
      return unexpected(EngineError::output(std::move(given.error())));
    }
    return {};
  }

  const AesKey key_;
  ChunkDecoder decoder_;
  const InnerHeader& header_;
  const FrameSource& next_frame_;
  const ChunkSink& take_chunk_;
  Sha256 frame_digest_;  // of the frame being received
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
