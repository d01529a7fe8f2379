#pragma once

// The file engine, opening frames that arrive one after another from a source the caller
// reads, such as the network: frames are asked for strictly in order and one at a time,
// while the ones already received are decrypted and inflated on the engine's workers, and
// their chunks reach the caller in index order. The decoder's checks are made in its order
// and the first fault in index order is the answer.

#include <cstdint>
#include <functional>
#include <span>

#include "lumra/core/container/error.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/engine/engine_error.h"
#include "lumra/core/engine/engine_options.h"
#include "lumra/core/result.h"

namespace lumra::core {

// Told by a source, as a frame arrives, that the first `filled` bytes of the room are in
// place and stay as they are; the engine digests them while the rest is on its way, so
// that the next frame can be asked for as soon as the last byte of this one is in.
using FrameArrival = std::function<void(std::size_t filled)>;

// Puts frame `index` into `room`, which has exactly the size the header gives that frame,
// and answers how many bytes it put there; a frame that does not fit is the source's own
// failure. It may call `arrived` with growing counts as the bytes come in; whatever it did
// not report is digested once it returns. Called for 0, 1, 2, … from the engine's threads,
// never twice at once, and for a frame only once every earlier frame passed its digest
// check: no frame is asked for after one that failed.
using FrameSource = std::function<Result<std::size_t, ContainerError>(
    std::uint32_t index, std::span<std::uint8_t> room, const FrameArrival& arrived)>;

// Takes chunk `index`, on the calling thread and in index order, once its frame
// authenticated, while the engine digests the same chunk for the whole-file check on
// another thread. The bytes are valid only during the call.
using ChunkSink = std::function<Result<void, ContainerError>(std::uint32_t index,
                                                             std::span<const std::uint8_t> chunk)>;

// Opens every frame of the container whose inner header (from open_inner_header) and key
// are given, as the source hands them over, then checks the whole plaintext against
// fileRootHash. The source's failures are the input side, the sink's the output side.
[[nodiscard]] Result<void, EngineError> open_frame_stream(InnerHeader header, AesKey key,
                                                          const FrameSource& next_frame,
                                                          const ChunkSink& take_chunk,
                                                          const EngineOptions& options = {});

}  // namespace lumra::core
