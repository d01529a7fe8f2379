#pragma once

namespace lumra::services {

// Whether a process holds the file open at `fd` otherwise than through `fd` itself: through
// another descriptor, or through a memory mapping whose descriptor may long be closed. This
// is what a write lease would tell, for file systems that grant none. Found from what /proc
// states of every process this one may look at, without ever calling into the file system a
// holder's file lives on, so a holder of a file on a share that stopped answering holds
// nothing up. Where it cannot be told, the file counts as held.
[[nodiscard]] bool held_elsewhere(int fd);

}  // namespace lumra::services
