#pragma once

// A hint for the large buffers of whole-file work; private to src/container.

#include "lumra/core/text/base64.h"

namespace lumra::core {

// The first write to each 4 KiB page of a fresh buffer costs a page fault; for a whole
// file's output those faults can cost more than sealing or opening it. Asking for
// transparent huge pages (granted where the kernel's policy is "madvise" or "always")
// cuts them up to 512-fold. Only a hint, given before the buffer is written: where it is
// refused, nothing changes.
void prefer_huge_pages(const Bytes& buffer) noexcept;

}  // namespace lumra::core
