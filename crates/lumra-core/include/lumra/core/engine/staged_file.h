#pragma once

#include <string>
#include <string_view>

#include "lumra/core/container/error.h"
#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/result.h"

namespace lumra::core {

// A new file in a folder that takes its name only once it is whole: until `commit_new` or
// `commit_replacing`, nobody finds it under any name a user would open, and a staged file
// that goes without being committed leaves nothing behind (but for a crash, where the
// file system has no unnamed files and a hidden one stays). Created with mode 0600, so a
// plaintext being written is never readable by others.
class StagedFile {
 public:
  // An unnamed file (O_TMPFILE) in the folder open at `dir_fd`; where the folder's file
  // system has none, a hidden one as create_hidden makes. The descriptor is duplicated.
  [[nodiscard]] static Result<StagedFile, ContainerError> create(int dir_fd);
  // A hidden file of a random name (".lumra-<16 hex digits>.tmp"), created exclusively and
  // locked until it is committed. Fails with ECANCELED once quitting has begun.
  [[nodiscard]] static Result<StagedFile, ContainerError> create_hidden(int dir_fd);
  // Whether `name` is one that create_hidden gives.
  [[nodiscard]] static bool is_hidden_name(std::string_view name) noexcept;

  StagedFile(StagedFile&& other) noexcept = default;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() = default;

  // Open for reading and writing; stays open after the commit.
  [[nodiscard]] int fd() const noexcept { return file_.get(); }
  [[nodiscard]] bool committed() const noexcept { return committed_; }

  // Flushes the content to storage, then gives it `name` (one name in the folder, not
  // "." or ".."), never replacing an entry: false when the name is taken, so the caller
  // can try another. A staged file is committed once. A hidden file that quitting removed
  // already fails with ECANCELED.
  [[nodiscard]] Result<bool, ContainerError> commit_new(std::string_view name);
  // Flushes the content to storage, then puts it in the place of `name` in one step,
  // replacing what was there.
  [[nodiscard]] Result<void, ContainerError> commit_replacing(std::string_view name);

 private:
  StagedFile(UniqueFd dir, UniqueFd file, std::string hidden_name, LiveTemporary live) noexcept;

  [[nodiscard]] Result<void, ContainerError> prepare_commit(std::string_view name);
  [[nodiscard]] Result<void, ContainerError> link_hidden();
  void mark_committed() noexcept;

  UniqueFd dir_;
  UniqueFd file_;
  std::string hidden_name_;  // empty for an unnamed file
  LiveTemporary live_;       // the hidden name's entry; removes it unless committed
  bool committed_ = false;
};

// Renames `from` to `to` in the folder open at `dir_fd` without ever replacing an entry
// there, a dangling link included, also where the file system has neither exclusive
// renames nor hard links: false when `to` is taken.
[[nodiscard]] Result<bool, ContainerError> rename_without_replacing(int dir_fd,
                                                                    const std::string& from,
                                                                    const std::string& to);

}  // namespace lumra::core
