#include "lumra/core/engine/slot_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace lumra::core {

SlotArena::SlotArena(std::size_t bytes) {
  const bool huge = bytes >= kHugePage;
  // Huge pages need a start on a huge page boundary: a huge page more is mapped, and the
  // arena starts where the first boundary falls.
  const std::size_t used =
      huge ? (bytes + kHugePage - 1) & ~(kHugePage - 1) : std::max<std::size_t>(bytes, 1);
  mapped_ = huge ? used + kHugePage : used;
  mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::bad_alloc();
  next_ = static_cast<std::uint8_t*>(mapping_);
  if (huge) {
    const auto start =
        (reinterpret_cast<std::uintptr_t>(mapping_) + kHugePage - 1) & ~(kHugePage - 1);
    next_ = reinterpret_cast<std::uint8_t*>(start);
    // A kernel without huge pages, or with them turned off, leaves small pages.
    ::madvise(next_, used, MADV_HUGEPAGE);
  }
}

SlotArena::~SlotArena() {
  ::munmap(mapping_, mapped_);
}

std::span<std::uint8_t> SlotArena::take(std::size_t bytes) noexcept {
  const std::span<std::uint8_t> piece(next_, bytes);
  next_ += room_for(bytes);
  return piece;
}

void SlotArena::prepare(std::span<std::uint8_t> buffer) noexcept {
#ifdef MADV_POPULATE_WRITE
  // madvise wants a page-aligned start; the page before a buffer's start is the arena's
  // too (or, for the first buffer, where the mapping begins).
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.size());
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  static_cast<void>(buffer);
#endif
}

}  // namespace lumra::core
