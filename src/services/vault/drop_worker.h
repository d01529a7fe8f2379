#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lumra/core/result.h"

namespace lumra::services {

// Dropped files larger than this are left where they are.
inline constexpr std::uint64_t kDropSizeLimit = 256ull * 1024 * 1024;

// The points of one sealing after which its files and keyring entry are in a new state;
// the kill test stops the worker at each of them.
enum class SealStep {
  ChunkWritten,    // one more chunk's frame is in the container being written
  Sealed,          // the container is whole in an unnamed file in Vault
  KeyStored,       // the keyring holds its key
  KeyVerified,     // the key read back from the keyring is the one the container was sealed with
  Recorded,        // a hidden record beside the plaintext names the vault file to come, on disk
  KeyDurable,      // the keyring's files are on disk
  Committed,       // the container has its name in Vault, its content synced
  VaultSynced,     // that name is on disk
  VaultVerified,   // the vault file read back from the disk opens with the key read back
                   // from the keyring to exactly the sealed bytes
  MovedAside,      // the plaintext has the record's hidden name, on disk
  OverwriteBegun,  // the plaintext is proven to be the sealed bytes, and its record says
                   // that zeros are about to be written over it, on disk
  Overwritten,     // the plaintext is overwritten and removed; its record is left
  Erased,          // the record is removed too
};

// How the worker runs. The defaults are the program's.
struct DropWorkerOptions {
  std::chrono::milliseconds scan_interval{2000};
  // A version whose sealing failed is tried again after the scan interval, then after
  // twice as long with each further failure, up to this; at once when it changes.
  std::chrono::milliseconds max_retry_interval{std::chrono::minutes(5)};
  // Receives each message, without the "[lumra-vault] " prefix; none: standard error.
  std::function<void(std::string_view)> log;
  // Called after each step of a sealing; none in the program.
  std::function<void(SealStep)> after_step;
  // For tests alone, none in the program: asked before the steps that can fail once a
  // version is sealed (Recorded, KeyDurable, Committed, VaultSynced, VaultVerified,
  // MovedAside), with the step to come. An error number other than 0 makes that step fail
  // with it, without taking it.
  std::function<int(SealStep)> fail_step;
};

// How long a version waits after its `failures`-th failed attempt in a row: the scan
// interval, doubled with each further failure, up to the options' longest wait.
[[nodiscard]] std::chrono::milliseconds retry_wait(int failures, const DropWorkerOptions& options);

// Asks a running worker to end, waking it from its pause at once, and lets the asker
// wait until it has.
class DropWorkerStop {
 public:
  void request();
  [[nodiscard]] bool requested() const;
  // Sleeps up to `pause`; true when a stop was requested meanwhile or before.
  [[nodiscard]] bool wait_for_request(std::chrono::milliseconds pause) const;
  void mark_ended();
  // Whether the worker ended within `limit`.
  [[nodiscard]] bool wait_until_ended(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
  bool ended_ = false;
};

// The worker's body: takes the vault's worker lock (see lock_vault_for_worker), waiting
// while another worker holds it and ending where the file system gives none; moves legacy
// key files of Vault into the keyring and finishes the erasures a crash interrupted,
// once; then seals every file in DropToEncrypt that stayed
// unchanged for one pause into Vault, its key in the keyring, and erases the plaintext
// once the keyring's files and the plaintext's bytes are on disk, the vault file read back
// from the disk opens to the sealed bytes, and the plaintext's bytes are proven to be them.
// Returns once `stop` is requested, between two files or during a pause; never in the
// middle of a sealing.
void run_drop_folder_watcher(std::filesystem::path root, const DropWorkerStop& stop,
                             const DropWorkerOptions& options = {});

// Starts run_drop_folder_watcher on a detached thread with a 2 MiB stack; the answer
// stops it. The error is pthread_create's error number.
[[nodiscard]] Result<std::shared_ptr<DropWorkerStop>, int> start_drop_folder_worker(
    std::filesystem::path root);

}  // namespace lumra::services
