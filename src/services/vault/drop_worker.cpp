#include "services/vault/drop_worker.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/engine/open_paths.h"
#include "lumra/core/engine/seal_file.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/utf8.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"
#include "services/keystore/keystore.h"
#include "services/vault/files.h"
#include "services/vault/layout.h"
#include "services/vault/legacy_key.h"
#include "services/vault/names.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;
constexpr std::string_view kLogPrefix = "[lumra-vault] ";
constexpr std::string_view kVaultSuffix = ".lumra";
// Names that downloaders and editors write under until a file is whole.
constexpr std::string_view kPartialSuffixes[] = {".part", ".tmp", ".crdownload"};
// The worker seals in the background: a few threads keep a large file quick without
// taking every core, and hold about 2 MiB of chunk and frame each.
constexpr unsigned kSealThreads = 4;

// What a file looked like at the last scan.
struct DropScanEntry {
  std::uint64_t size = 0;
  std::int64_t modifiedSecs = 0;
  std::uint32_t modifiedNanos = 0;

  bool operator==(const DropScanEntry&) const = default;
};

DropScanEntry scan_entry(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec,
          static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

void write_to_standard_error(std::string_view message) {
  // One write per line, so lines of several threads never interleave.
  std::string line = std::string(kLogPrefix) + std::string(message) + "\n";
  (void)write_all(STDERR_FILENO, core::bytes_of(line));
}

bool is_skipped_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  for (std::string_view suffix : kPartialSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// The names in `folder` in the order the OS lists them, none when it cannot be listed;
// an error on the way ends the listing.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
    names.push_back(entries->path().filename().string());
  }
  return names;
}

// The vault file name of a legacy key file's name, when it is one.
std::optional<std::string> legacy_key_owner(std::string_view entry) {
  if (!core::is_valid_utf8(entry) || !entry.ends_with(kLegacyKeySuffix)) return std::nullopt;
  const std::string_view name = entry.substr(0, entry.size() - kLegacyKeySuffix.size());
  if (!name.ends_with(kVaultSuffix) || !validate_vault_file_name(name)) return std::nullopt;
  return std::string(name);
}

// A file-system failure as the vault's own writes word it: the OS error text alone.
std::string write_reason(const core::ContainerError& error) {
  return error.kind == core::ContainerError::Kind::Io ? error.text : error.message();
}

// A dropped file that passed the scan's tests, open for reading.
struct DroppedFile {
  RegularFile file;
  struct stat status {};
};

// The file at `path` when it is one to seal: a regular file (a symbolic link is never
// followed) of 1 byte to kDropSizeLimit, its type, size and time from the descriptor
// that the sealing then reads.
std::optional<DroppedFile> open_dropped_file(const fs::path& path) {
  auto file = open_regular_file(path, SymlinkPolicy::Refuse);
  if (!file) return std::nullopt;
  DroppedFile dropped{std::move(*file), {}};
  if (::fstat(dropped.file.fd.get(), &dropped.status) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(dropped.status.st_size);
  if (size == 0 || size > kDropSizeLimit) return std::nullopt;
  return dropped;
}

class DropWorker {
 public:
  DropWorker(fs::path root, const DropWorkerStop& stop, const DropWorkerOptions& options)
      : root_(std::move(root)), stop_(stop), options_(options) {}

  void run() {
    migrate_legacy_keys();
    while (!stop_.requested()) {
      scan();
      if (stop_.wait_for_request(options_.scan_interval)) break;
    }
  }

 private:
  void migrate_legacy_keys() const {
    const fs::path vault = root_ / kVaultFolder;
    for (const std::string& entry : list_names(vault).value_or(std::vector<std::string>{})) {
      const auto name = legacy_key_owner(entry);
      if (!name) continue;
      if (auto migrated = migrate_legacy_key(vault, *name); !migrated) {
        log("legacy migration error for " + *name + ": " + migrated.error());
      }
    }
  }

  void scan() {
    const fs::path drop = root_ / kDropFolder;
    const auto names = list_names(drop);
    if (!names) {
      pending_.clear();
      return;
    }
    std::map<std::string, DropScanEntry> still_pending;
    for (const std::string& name : *names) {
      if (stop_.requested()) return;
      const fs::path path = drop / name;
      std::error_code error;
      if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) continue;
      if (!core::is_valid_utf8(name) || is_skipped_name(name)) continue;
      auto dropped = open_dropped_file(path);
      if (!dropped) continue;

      const DropScanEntry seen = scan_entry(dropped->status);
      const auto known = pending_.find(path.string());
      // Sealed once it looked the same for one whole pause.
      if (known == pending_.end() || known->second != seen || !seal(path, name, *dropped)) {
        still_pending.emplace(path.string(), seen);
      }
    }
    pending_ = std::move(still_pending);
  }

  // Seals one stable file; true once the vault file is durable, its key verified in the
  // keyring and the plaintext erased. On every failure the plaintext stays as it was.
  bool seal(const fs::path& path, const std::string& name, const DroppedFile& dropped) const {
    const fs::path vault = root_ / kVaultFolder;
    auto chosen = choose_vault_name(vault, name);
    if (!chosen) {
      log(chosen.error());
      return false;
    }
    const std::string& vault_name = chosen->name;
    auto folder = core::open_folder(vault);
    if (!folder) {
      log(write_failure(vault_name,
                        "failed to create temp vault file: " + write_reason(folder.error())));
      return false;
    }
    const core::SecretBytes key = core::random_secret(core::kAesKeyBytes);
    core::SealOptions options;
    options.workers = kSealThreads;
    if (options_.after_step) {
      options.progress = [this](std::uint64_t, std::uint64_t) { step(SealStep::ChunkWritten); };
    }
    auto sealed =
        core::seal_file(dropped.file.fd.get(), core::AesKey(key.span().data(), core::kAesKeyBytes),
                        name, folder->get(), options);
    if (!sealed) {
      report_seal_failure(name, vault_name, sealed.error());
      return false;
    }
    step(SealStep::Sealed);

    const std::string account = vault_key_account(vault_name);
    if (!store_key(account, key, name)) return false;

    auto committed = sealed->file.commit_new(vault_name);
    if (!committed || !*committed) {
      (void)keystore_delete(account);
      const std::string reason =
          committed ? core::os_error_text(EEXIST) : write_reason(committed.error());
      log(write_failure(vault_name, "failed to commit vault file: " + reason));
      return false;
    }
    step(SealStep::Committed);
    // The plaintext goes only once the vault file's name is on disk as well.
    if (auto synced = sync_file(folder->get()); !synced) {
      log(write_failure(vault_name, "failed to commit vault file: " + synced.error()));
      return false;
    }
    step(SealStep::VaultSynced);

    erase_plaintext(path, name, vault_name, dropped.status);
    step(SealStep::Erased);
    return true;
  }

  // Stores the key and reads it back; false, with the entry removed again, unless the
  // keyring gives back exactly the key the container was sealed with.
  bool store_key(const std::string& account, const core::SecretBytes& key,
                 const std::string& name) const {
    std::string encoded = core::base64url_encode(key.span());
    const core::SecretBytes key_text(core::bytes_of(encoded));
    explicit_bzero(encoded.data(), encoded.size());
    const std::string refused =
        "OS keyring unavailable; refused to encrypt " + name + " without secure key storage: ";
    if (auto stored = keystore_set(account, core::text_of(key_text.span())); !stored) {
      log(refused + stored.error().message());
      return false;
    }
    step(SealStep::KeyStored);
    auto read_back = keystore_get(account);
    std::string fault;
    if (!read_back) {
      fault = read_back.error().message();
    } else if (!read_back->has_value()) {
      fault = "OS keyring returned empty entry after write";
    } else if (!core::constant_time_equal((*read_back)->span(), key_text.span())) {
      fault = "OS keyring returned another key after write";
    }
    if (!fault.empty()) {
      (void)keystore_delete(account);
      log(refused + fault);
      return false;
    }
    step(SealStep::KeyVerified);
    return true;
  }

  void erase_plaintext(const fs::path& path, const std::string& name, const std::string& vault_name,
                       const struct stat& sealed) const {
    switch (secure_delete_sealed_file(path, sealed)) {
      case SecureDeleteOutcome::Erased:
        return;
      case SecureDeleteOutcome::OtherLinks:
        log(name + " has other hard links; sealed as " + vault_name +
            " and removed from DropToEncrypt without overwriting");
        return;
      case SecureDeleteOutcome::NotTheSealed:
        log(name + " changed or was replaced while it was sealed as " + vault_name +
            "; left in place");
        return;
    }
  }

  void report_seal_failure(const std::string& name, const std::string& vault_name,
                           const core::EngineError& error) const {
    switch (error.side) {
      case core::EngineError::Side::Input:
        // A source that cannot be read, or changed while it was, is tried again later.
        return;
      case core::EngineError::Side::Content:
        log("pack failed for " + name + ": " + error.message());
        return;
      case core::EngineError::Side::Output:
        log(write_failure(vault_name,
                          "failed to write temp vault file: " + write_reason(error.error)));
        return;
    }
  }

  static std::string write_failure(const std::string& vault_name, const std::string& reason) {
    return "failed to write " + vault_name + ": " + reason;
  }

  void log(std::string_view message) const {
    if (options_.log) {
      options_.log(message);
    } else {
      write_to_standard_error(message);
    }
  }

  void step(SealStep done) const {
    if (options_.after_step) options_.after_step(done);
  }

  const fs::path root_;
  const DropWorkerStop& stop_;
  const DropWorkerOptions& options_;
  // Paths of DropToEncrypt as the last scan found them.
  std::map<std::string, DropScanEntry> pending_;
};

struct WorkerStart {
  fs::path root;
  std::shared_ptr<DropWorkerStop> stop;
};

void* drop_worker_main(void* data) {
  const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(data));
  run_drop_folder_watcher(std::move(start->root), *start->stop);
  start->stop->mark_ended();
  return nullptr;
}

}  // namespace

void DropWorkerStop::request() {
  {
    const std::lock_guard lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

bool DropWorkerStop::requested() const {
  const std::lock_guard lock(mutex_);
  return requested_;
}

bool DropWorkerStop::wait_for_request(std::chrono::milliseconds pause) const {
  // The condition variable waits on the monotonic clock, so a change of the wall clock
  // neither shortens nor stretches the pause.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, pause, [&] { return requested_; });
}

void DropWorkerStop::mark_ended() {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool DropWorkerStop::wait_until_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

void run_drop_folder_watcher(fs::path root, const DropWorkerStop& stop,
                             const DropWorkerOptions& options) {
  DropWorker(std::move(root), stop, options).run();
}

Result<std::shared_ptr<DropWorkerStop>, int> start_drop_folder_worker(fs::path root) {
  auto stop = std::make_shared<DropWorkerStop>();
  auto start = std::make_unique<WorkerStart>(WorkerStart{std::move(root), stop});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWorkerStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, drop_worker_main, start.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) return unexpected(failed);
  // The thread owns it now.
  (void)start.release();
  return stop;
}

}  // namespace lumra::services
