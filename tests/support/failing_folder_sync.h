#pragma once

// A folder whose fsync fails with EIO, as on a disk that is failing: no real file system
// here can be made to fail the sync of one folder on cue while every other write goes on.
// The failure is injected at the descriptor: failing_folder_sync.cpp, linked into a test
// program, stands in for the C library's fsync for the whole program, and fails it for
// descriptors of the folder while a guard lives; every other call goes to the kernel.

#include <filesystem>

namespace lumra::testing_support {

class FailingFolderSync {
 public:
  explicit FailingFolderSync(const std::filesystem::path& folder);
  FailingFolderSync(const FailingFolderSync&) = delete;
  FailingFolderSync& operator=(const FailingFolderSync&) = delete;
  ~FailingFolderSync();
};

}  // namespace lumra::testing_support
