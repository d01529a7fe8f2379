#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lumra::core {

// The buffers of every slot of one run (of the engine, or of an upload's chunk tasks), in
// one mapping of their own, made once, reused for every chunk and returned whole when the
// run ends. Nothing is zero-filled: every byte is written before it is read. A fresh page
// costs a fault on its first touch, which in some virtual machines costs more than sealing
// the page; so a buffer is filled with pages in one call before its first use (prepare),
// and no more is asked of the kernel than the run touches. An arena of a huge page or more
// asks for huge pages: in virtual machines that map guest memory lazily, the first touch
// of every small page costs the host's work again even after prepare (about 1.4 ms per MiB
// measured, a fifth of the seal of a 64 MiB file), where a huge page costs it once per
// 2 MiB. Where the kernel must compact memory first, that wait comes once per huge page,
// and was measured below what the small pages cost.
class SlotArena {
 public:
  // Throws std::bad_alloc when the system has no memory to map.
  explicit SlotArena(std::size_t bytes);
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;
  ~SlotArena();

  // What a buffer of `bytes` takes of an arena's size.
  [[nodiscard]] static constexpr std::size_t room_for(std::size_t bytes) noexcept {
    return (bytes + kAlignment - 1) & ~(kAlignment - 1);
  }

  // The next `bytes` of the arena; the room_for of all of them is at most its size.
  [[nodiscard]] std::span<std::uint8_t> take(std::size_t bytes) noexcept;

  // Gives the buffer its pages before its first use; a kernel that cannot leaves them to
  // be faulted in on first touch, as they would be anyway.
  static void prepare(std::span<std::uint8_t> buffer) noexcept;

 private:
  // Buffers start on cache lines, so that two threads never write to one line.
  static constexpr std::size_t kAlignment = 64;

  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* next_ = nullptr;
};

}  // namespace lumra::core
