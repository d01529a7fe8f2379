#pragma once

// The slots in which the engine opens frames, shared by the file opener and the frame
// stream; private to src/engine.

#include <cstdint>
#include <span>
#include <vector>

#include "chunk_pipeline.h"
#include "lumra/core/container/error.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/result.h"

namespace lumra::core {

// One slot of the pipeline: a frame and, for gzip, the chunk it inflates to. A stored
// frame is decrypted in place, its chunk then lying 16 bytes into the frame.
struct OpenSlot {
  std::span<std::uint8_t> room;      // for the largest frame
  std::span<std::uint8_t> inflated;  // room for a chunk, for gzip frames only
  std::span<const std::uint8_t> frame;
  GcmNonce nonce{};  // once the frame passed check_frame
  std::span<const std::uint8_t> chunk;
  bool prepared = false;
};

// Room for `window` slots of the container with this header, all in one arena.
class OpenSlots {
 public:
  OpenSlots(const InnerHeader& header, std::size_t window);

  // What one slot takes of the arena: room for the largest frame and, for gzip, a chunk.
  [[nodiscard]] static std::size_t slot_bytes(const InnerHeader& header);

  [[nodiscard]] OpenSlot& operator[](std::size_t slot) noexcept { return slots_[slot]; }

  // The slot, its pages given on its first use; for the thread that fills slots.
  [[nodiscard]] OpenSlot& filled_next(std::size_t slot) noexcept;

 private:
  SlotArena arena_;
  std::vector<OpenSlot> slots_;
};

// Checks frame `index`, which lies at the start of the slot's room and has the SHA-256
// `digest`, as check_frame does before any decryption; on success it is the slot's frame.
[[nodiscard]] Result<void, ContainerError> check_in_slot(const InnerHeader& header, AesKey key,
                                                         std::uint32_t index, std::size_t size,
                                                         const Sha256Digest& digest,
                                                         OpenSlot& slot);

// Decrypts and, for gzip, inflates the slot's checked frame `index`; on success the
// slot's chunk is its plaintext.
[[nodiscard]] Result<void, ContainerError> open_in_slot(const InnerHeader& header, AesKey key,
                                                        std::uint32_t index, OpenSlot& slot);

}  // namespace lumra::core
