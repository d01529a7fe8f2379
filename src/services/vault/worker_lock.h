#pragma once

// One drop worker per vault: two would seal the same files under the same names and
// take each other's keys. The lock is the kernel's, on a file in the vault, so it goes
// with the process that held it, however that ended.

#include <filesystem>
#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "services/fs/regular_file.h"

namespace lumra::services {

// The hidden file in the vault's root whose lock a worker holds.
inline constexpr std::string_view kWorkerLockName = ".lumra-drop-worker.lock";

struct WorkerLockFailure {
  bool held_elsewhere = false;  // another worker holds it; else the file system gives none
  std::string text;             // the OS error text
};

// Takes the lock of the vault at `root` for as long as the answer lives: an open file
// description lock on its lock file, or, where the file system offers none, a flock. The
// file is made when missing, and never followed when it is a link.
[[nodiscard]] Result<FileDescriptor, WorkerLockFailure> lock_vault_for_worker(
    const std::filesystem::path& root);

}  // namespace lumra::services
