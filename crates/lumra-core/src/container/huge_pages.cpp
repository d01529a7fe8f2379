/*
 * Asks the kernel to back the whole pages inside a buffer's capacity with transparent huge pages,
 * rounding the start up and the end down to page boundaries.
 */
#include "huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace lumra::core {

void prefer_huge_pages(const Bytes& buffer) noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace lumra::core
