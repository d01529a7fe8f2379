/*
 * Lays out the slots in which frames are opened and opens a frame inside one. Every slot takes,
 * from one shared arena, room for the largest frame and, for gzip containers, room for one chunk.
 * A stored frame's chunk is decrypted in place within its room.
 */
#include "open_slots.h"

#include <algorithm>

#include "../container/frame_open.h"
#include "../container/inner_header_sizes.h"
#include "lumra/core/container/constants.h"

namespace lumra::core {
namespace {

std::uint64_t largest_frame(const InnerHeader& header) {
  return *std::max_element(header.chunkFrameSizes.begin(), header.chunkFrameSizes.end());
}

std::size_t inflated_bytes(const InnerHeader& header) {
  // Zero for a stored container: the slot gets no inflated room, so open_in_slot decrypts into the
  // room itself.
  return header.compressionAlg == kCompressionGzip ? header.chunkSize : 0;
}

}  // namespace

std::size_t OpenSlots::slot_bytes(const InnerHeader& header) {
  return SlotArena::room_for(largest_frame(header)) + SlotArena::room_for(inflated_bytes(header));
}

// The arena is sized for exactly window slots, and each slot takes its two spans in turn.
OpenSlots::OpenSlots(const InnerHeader& header, std::size_t window)
    : arena_(window * slot_bytes(header)) {
  for (std::size_t i = 0; i < window; ++i) {
    OpenSlot& slot = slots_.emplace_back();
    slot.room = arena_.take(largest_frame(header));
    slot.inflated = arena_.take(inflated_bytes(header));
  }
}

OpenSlot& OpenSlots::filled_next(std::size_t slot) noexcept {
  OpenSlot& next = slots_[slot];
  // Pages are prepared once per slot, on its first fill, not once per chunk.
  if (!next.prepared) {
    SlotArena::prepare(next.room);
    SlotArena::prepare(next.inflated);
    next.prepared = true;
  }
  return next;
}

Result<void, ContainerError> check_in_slot(const InnerHeader& header, AesKey key,
                                           std::uint32_t index, std::size_t size,
                                           const Sha256Digest& digest, OpenSlot& slot) {
  const auto frame = slot.room.first(size);
  auto nonce = check_frame(header, key, index, frame, digest);
  if (!nonce) return unexpected(std::move(nonce.error()));
  // Frame and nonce are recorded only after the check passes; open_in_slot relies on both.
  slot.frame = frame;
  slot.nonce = *nonce;
  return {};
}

Result<void, ContainerError> open_in_slot(const InnerHeader& header, AesKey key,
                                          std::uint32_t index, OpenSlot& slot) {
  const std::uint64_t length = chunk_plaintext_size(header, index);
  // A stored frame's payload is exactly its chunk, so the room holds it in place.
  const auto chunk = slot.inflated.empty() ? slot.room.subspan(kFramePrefixBytes, length)
                                           : slot.inflated.first(length);
  // The payload skips the prefix and drops the overhead: a 1000-byte frame gives 1000 -
  // kFrameOverheadBytes payload bytes starting kFramePrefixBytes into the room.
  const auto payload =
      slot.room.subspan(kFramePrefixBytes, slot.frame.size() - kFrameOverheadBytes);
  if (auto opened = open_checked_frame(header, key, index, slot.nonce, slot.frame, payload, chunk);
      !opened) {
    return opened;
  }
  slot.chunk = chunk;
  return {};
}

}  // namespace lumra::core
