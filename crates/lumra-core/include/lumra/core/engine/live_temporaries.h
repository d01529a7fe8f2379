#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/result.h"

namespace lumra::core {

// The temporaries of this process that are neither committed nor removed yet: hidden
// staged files, partial downloads, private folders. Quitting removes every one of them
// before the process ends with _exit, which runs no destructor. The registry lives in the
// core because the core's staged files are among them and the core links nothing above it.
//
// A temporary that start-up sweeps (see remove_leftovers) holds an exclusive flock for its
// whole life, so that the sweep of another instance starting meanwhile passes it by.

enum class TemporaryKind {
  File,
  Folder,  // removed with the files in it
};

// Owner of one temporary's entry: the temporary is removed when its owner goes, unless it
// was committed.
class LiveTemporary {
 public:
  LiveTemporary() noexcept = default;
  // Enters `name` in the folder open at `dir_fd` (the descriptor is duplicated). Fails with
  // ECANCELED once quitting has begun; the caller then removes what it made itself.
  [[nodiscard]] static Result<LiveTemporary, int> enter(int dir_fd, std::string name,
                                                        TemporaryKind kind);

  LiveTemporary(LiveTemporary&& other) noexcept;
  LiveTemporary& operator=(LiveTemporary&& other) noexcept;
  LiveTemporary(const LiveTemporary&) = delete;
  LiveTemporary& operator=(const LiveTemporary&) = delete;
  ~LiveTemporary();

  // Calls `rename`, which gives the temporary's content its final name and returns 0 or an
  // error number, with the registry locked, so that quitting never removes the temporary
  // halfway through; the entry goes when `rename` returns 0. Gives what `rename` returned,
  // or ECANCELED without calling it when quitting has removed the temporary already.
  [[nodiscard]] int commit(const std::function<int()>& rename);
  // Removes the temporary and its entry now.
  void remove() noexcept;

 private:
  explicit LiveTemporary(std::uint64_t id) noexcept : id_(id) {}
  std::uint64_t id_ = 0;  // 0: no entry
};

// Takes the exclusive lock that a temporary holds for its whole life on `fd`, its open
// descriptor, then makes sure that `name` in the folder `dir_fd` still is that file or
// folder: false when another instance's start-up sweep took it first, and the caller tries
// another name. Where the file system has no locks, no sweep can take one either, and the
// temporary stays unlocked.
[[nodiscard]] bool lock_temporary(int dir_fd, const char* name, int fd) noexcept;

// Quitting: removes every temporary still entered, and refuses new entries from now on.
void remove_live_temporaries() noexcept;

// Start-up: removes what runs that ended without cleaning up (a crash, a power cut) left
// directly in `folder`: entries of `kind` whose names `is_leftover` accepts, owned by this
// user, that no process holds locked. A link is never followed nor removed.
void remove_leftovers(const std::filesystem::path& folder, TemporaryKind kind,
                      const std::function<bool(std::string_view name)>& is_leftover) noexcept;
// The same in the folder open at `folder_fd`.
void remove_leftovers(int folder_fd, TemporaryKind kind,
                      const std::function<bool(std::string_view name)>& is_leftover) noexcept;

// A private folder (mode 0700) named `prefix` and six random letters and digits, made in a
// parent folder; locked and entered for as long as this lives, then removed with the files
// in it.
class TemporaryFolder {
 public:
  [[nodiscard]] static Result<TemporaryFolder, int> make_in(const std::filesystem::path& parent,
                                                            std::string_view prefix);
  // Whether `name` is one that make_in gives with `prefix`.
  [[nodiscard]] static bool is_name_of(std::string_view name, std::string_view prefix) noexcept;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  TemporaryFolder(UniqueFd folder, LiveTemporary entry, std::filesystem::path path) noexcept;

  UniqueFd folder_;  // holds the lock
  LiveTemporary entry_;
  std::filesystem::path path_;
};

// The system's folder for temporary files: the one TMPDIR (or TMP, TEMP, TEMPDIR) names,
// else /tmp.
[[nodiscard]] std::filesystem::path temp_directory();

}  // namespace lumra::core
