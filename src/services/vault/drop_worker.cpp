#include "services/vault/drop_worker.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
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
#include "services/keystore/keyring_durability.h"
#include "services/keystore/keystore.h"
#include "services/vault/erasure.h"
#include "services/vault/files.h"
#include "services/vault/layout.h"
#include "services/vault/legacy_key.h"
#include "services/vault/names.h"
#include "services/vault/read_back.h"
#include "services/vault/worker_lock.h"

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

using Clock = std::chrono::steady_clock;

void write_to_standard_error(std::string_view message) {
  // One write per line, so lines of several threads never interleave.
  std::string line = std::string(kLogPrefix) + std::string(message) + "\n";
  (void)write_all(STDERR_FILENO, core::bytes_of(line));
}

bool is_skipped_name(std::string_view name) {
  if (name.starts_with('.') || name.ends_with(kDamagedSuffix)) return true;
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

// A dropped file that passed the scan's tests, open for reading.
struct DroppedFile {
  RegularFile file;
  FileVersion version;
};

// The file at `path` when it is one to seal: a regular file (a symbolic link is never
// followed) of 1 byte to kDropSizeLimit, its version from the descriptor that the
// sealing then reads.
std::optional<DroppedFile> open_dropped_file(const fs::path& path) {
  auto file = open_regular_file(path, SymlinkPolicy::Refuse);
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file->fd.get(), &status) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size == 0 || size > kDropSizeLimit) return std::nullopt;
  return DroppedFile{std::move(*file), file_version(status)};
}

// Whether the file opened as `dropped` is still that version, through its descriptor and
// under its name.
bool still_the_version(const fs::path& path, const DroppedFile& dropped) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(dropped.file.fd.get(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         file_version(opened) == dropped.version && file_version(named) == dropped.version;
}

bool is_entry(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// When an attempt that failed may be made again.
struct Retry {
  int failures = 0;  // in a row
  Clock::time_point at{};
};

// A sealed version's vault file and the record that ties the plaintext to it.
struct PendingErasure {
  ErasureRecord record;
  ErasureNames names;
  // The key the vault file was sealed with: its keyring entry is withdrawn only while it
  // holds this one.
  std::shared_ptr<const core::SecretBytes> key;
};

// A file of DropToEncrypt that the worker follows: the version the last scan found, and
// how far its sealing got.
struct Tracked {
  FileVersion version;
  Retry retry;
  std::optional<PendingErasure> sealed;  // once the vault file that holds it has its name
  bool vault_synced = false;             // and that name is on disk
};

// What reading a vault file back before the erasure found.
enum class ReadBack {
  Holds,      // it opens to the sealed bytes
  Unread,     // it could not be read back now; it stays
  Withdrawn,  // it does not open to them, and went with its key
};

enum class Attempt {
  Done,     // the version is in Vault and its plaintext erased
  Changed,  // the file changed on the way; its new version is sealed once stable
  Failed,   // tried again after a wait
};

class DropWorker {
 public:
  DropWorker(fs::path root, const DropWorkerStop& stop, const DropWorkerOptions& options)
      : root_(std::move(root)),
        stop_(stop),
        options_(options),
        keyring_folder_(keyring_folder_of_session()) {}

  void run() {
    const auto lock = take_lock();
    if (!lock) return;
    migrate_legacy_keys();
    finish_interrupted_erasures();
    while (!stop_.requested()) {
      if (erasures_left_ && Clock::now() >= erasures_left_->at) finish_interrupted_erasures();
      scan();
      if (stop_.wait_for_request(options_.scan_interval)) break;
    }
  }

 private:
  // The vault's worker lock, for the worker's life; none when the worker is to end.
  std::optional<FileDescriptor> take_lock() const {
    bool told = false;
    for (;;) {
      auto lock = lock_vault_for_worker(root_);
      if (lock) return std::move(*lock);
      if (!lock.error().held_elsewhere) {
        log("the drop folder is not watched: " + (root_ / kWorkerLockName).string() +
            " cannot be locked: " + lock.error().text);
        return std::nullopt;
      }
      if (!told) {
        log("another drop worker works on " + root_.string() + "; this one waits until it ends");
        told = true;
      }
      if (stop_.wait_for_request(options_.scan_interval)) return std::nullopt;
    }
  }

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

  // Erasures that a crash cut short wait in DropToEncrypt under hidden names; while the
  // keyring cannot tell whether their vault files hold them, they are tried again later.
  void finish_interrupted_erasures() {
    const auto log_line = [this](std::string_view line) { log(line); };
    bool decided = true;
    const fs::path drop = root_ / kDropFolder;
    for (const std::string& entry : list_names(drop).value_or(std::vector<std::string>{})) {
      if (!is_erasure_record(entry)) continue;
      const ErasureOrigin origin =
          handed_over_.contains(entry) ? ErasureOrigin::ThisRun : ErasureOrigin::EarlierRun;
      decided = finish_interrupted_erasure(root_, entry, keyring_folder_, origin, log_line) &&
                decided;
    }
    std::erase_if(handed_over_, [&](const std::string& entry) { return !is_entry(drop / entry); });
    if (decided) {
      erasures_left_.reset();
      return;
    }
    Retry retry = erasures_left_.value_or(Retry{});
    failed(retry);
    erasures_left_ = retry;
  }

  void scan() {
    const fs::path drop = root_ / kDropFolder;
    const auto names = list_names(drop);
    if (!names) {
      forget_all();
      return;
    }
    std::map<std::string, Tracked> still_tracked;
    for (const std::string& name : *names) {
      if (stop_.requested()) return;
      const fs::path path = drop / name;
      std::error_code error;
      if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) continue;
      if (!core::is_valid_utf8(name) || is_skipped_name(name)) continue;
      auto dropped = open_dropped_file(path);
      if (!dropped) continue;

      const auto known = tracked_.find(path.string());
      // Sealed once it stayed the same version for one whole pause.
      if (known == tracked_.end() || known->second.version != dropped->version) {
        if (known != tracked_.end() && known->second.sealed) {
          withdraw_if_edited(known->second, dropped->version);
        }
        still_tracked.emplace(path.string(), Tracked{dropped->version, {}, {}, false});
        continue;
      }
      Tracked tracked = std::move(known->second);
      tracked_.erase(known);
      if (Clock::now() >= tracked.retry.at && !waits_after_withdrawal(path.string())) {
        const Attempt attempt = try_sealing(path, name, *dropped, tracked);
        if (attempt == Attempt::Done) {
          withdrawals_.erase(path.string());
          continue;
        }
        if (attempt == Attempt::Failed) failed(tracked.retry);
      }
      still_tracked.emplace(path.string(), std::move(tracked));
    }
    forget_all();
    tracked_ = std::move(still_tracked);
    std::erase_if(withdrawals_, [&](const auto& entry) { return !tracked_.contains(entry.first); });
  }

  // A version edited in place once its vault file had a name, before the plaintext went
  // aside: that vault file holds what the file no longer is, and goes. One that another
  // file replaced under its name stays: it holds the only copy of the file before.
  void withdraw_if_edited(Tracked& tracked, const FileVersion& now) {
    const PendingErasure& erasure = *tracked.sealed;
    if (now.device != tracked.version.device || now.inode != tracked.version.inode ||
        is_entry(erasure.names.plaintext)) {
      return;
    }
    withdraw(erasure);
    tracked.sealed.reset();
  }

  // Withdraws the vault file and key made from a version that was not erased, its record
  // with them, and holds the next sealing of that name back: sealing and withdrawing over
  // and over with nothing edited in between would write a vault file and a keyring entry
  // every pause.
  void withdraw(const PendingErasure& erasure) {
    const fs::path drop = root_ / kDropFolder;
    withdraw_unerased(erasure);
    failed(withdrawals_[(drop / erasure.record.original).string()]);
    log(erasure.record.original + " changed while it was sealed as " + erasure.record.vault_name +
        "; " + erasure.record.vault_name + " was withdrawn and " + erasure.record.original +
        " left in place");
  }

  // The vault file and key made from a plaintext that stays, and its record.
  void withdraw_unerased(const PendingErasure& erasure) const {
    withdraw_vault_file(root_ / kVaultFolder, erasure.record.vault_name, erasure.key->span());
    remove_erasure_record(root_ / kDropFolder, erasure.names);
  }

  bool waits_after_withdrawal(const std::string& path) const {
    const auto withdrawn = withdrawals_.find(path);
    return withdrawn != withdrawals_.end() && Clock::now() < withdrawn->second.at;
  }

  // Forgets the files no longer followed; a record whose plaintext still has its name goes
  // with them, since that name no longer stands for the version it was made for.
  void forget_all() {
    for (auto& [path, tracked] : tracked_) {
      if (tracked.sealed && !is_entry(tracked.sealed->names.plaintext)) {
        remove_erasure_record(root_ / kDropFolder, tracked.sealed->names);
      }
    }
    tracked_.clear();
  }

  void failed(Retry& retry) const {
    ++retry.failures;
    retry.at = Clock::now() + retry_wait(retry.failures, options_);
  }

  // Seals the version, or takes up its sealing where a failure left it once its vault
  // file had a name: that version is never sealed twice.
  Attempt try_sealing(const fs::path& path, const std::string& name, DroppedFile& dropped,
                      Tracked& tracked) {
    if (tracked.sealed && !is_regular_vault_file(tracked.sealed->record.vault_name)) {
      // Its vault file went meanwhile, so the plaintext is the only copy again.
      remove_erasure_record(root_ / kDropFolder, tracked.sealed->names);
      tracked = Tracked{tracked.version, tracked.retry, {}, false};
    }
    if (!tracked.sealed) return seal(path, name, dropped, tracked);
    return finish(path, dropped, tracked);
  }

  // Seals one stable file. Until the vault file has its name, every failure leaves the
  // plaintext as it was and nothing in Vault or the keyring.
  Attempt seal(const fs::path& path, const std::string& name, DroppedFile& dropped,
               Tracked& tracked) {
    const fs::path vault = root_ / kVaultFolder;
    auto chosen = choose_vault_name(vault, name);
    if (!chosen) {
      log(chosen.error());
      return Attempt::Failed;
    }
    const std::string& vault_name = chosen->name;
    auto folder = core::open_folder(vault);
    if (!folder) {
      log(write_failure(vault_name,
                        "failed to create temp vault file: " + io_error_text(folder.error())));
      return Attempt::Failed;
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
      return Attempt::Failed;
    }
    step(SealStep::Sealed);
    // An edit in place can keep the size and put the modification time back (touch -r,
    // cp -p, safe-saves), and the container would then hold parts of two versions; an
    // unchanged change time tells that it holds one where the file system keeps one of its
    // own. Where it does not (exFAT), the hash before the erasure catches what slips by.
    if (!still_the_version(path, dropped)) return Attempt::Changed;

    if (!store_key(vault_key_account(vault_name), key, name)) return Attempt::Failed;
    // The record is on disk before the vault file has its name: a crash after the naming
    // leaves it for the next start, which erases the plaintext from that vault file
    // instead of sealing it again.
    const core::InnerHeader& header = sealed->headers.header;
    PendingErasure erasure{{name, vault_name, header.originalSize, header.fileRootHash},
                           {},
                           std::make_shared<const core::SecretBytes>(key.span())};
    const fs::path drop = root_ / kDropFolder;
    auto names =
        failing(SealStep::Recorded, [&] { return write_erasure_record(drop, erasure.record); });
    if (!names) {
      delete_vault_key_if_held(vault_name, key.span());
      log("failed to seal " + name + " as " + vault_name + ": its erasure record could not be " +
          "written: " + names.error() + "; " + name + " left in place");
      return Attempt::Failed;
    }
    erasure.names = std::move(*names);
    step(SealStep::Recorded);
    // A vault file named before its key survives a power cut could be left without one.
    if (auto durable = make_key_durable(); !durable) {
      remove_erasure_record(drop, erasure.names);
      delete_vault_key_if_held(vault_name, key.span());
      log(write_failure(vault_name, "the keyring's files could not be synced: " + durable.error()));
      return Attempt::Failed;
    }
    if (auto committed = commit(sealed->file, vault_name); !committed) {
      remove_erasure_record(drop, erasure.names);
      delete_vault_key_if_held(vault_name, key.span());
      log(write_failure(vault_name, "failed to commit vault file: " + committed.error()));
      return Attempt::Failed;
    }
    tracked.sealed = std::move(erasure);
    step(SealStep::Committed);
    return finish(path, dropped, tracked);
  }

  // The steps left once the version has its vault file: that file's name on disk, then
  // the plaintext erased.
  Attempt finish(const fs::path& path, DroppedFile& dropped, Tracked& tracked) {
    if (!tracked.vault_synced) {
      if (auto synced = sync_vault(); !synced) {
        log(write_failure(tracked.sealed->record.vault_name,
                          "failed to commit vault file: " + synced.error()));
        return Attempt::Failed;
      }
      tracked.vault_synced = true;
      step(SealStep::VaultSynced);
    }
    switch (read_back(*tracked.sealed)) {
      case ReadBack::Holds:
        return erase(path, dropped, tracked);
      case ReadBack::Unread:
        return Attempt::Failed;
      case ReadBack::Withdrawn:
        tracked.sealed.reset();
        tracked.vault_synced = false;
        return Attempt::Failed;
    }
    return Attempt::Failed;
  }

  // Whether the vault file, read back from the disk, opens with the key read back from the
  // keyring to exactly the sealed bytes. One that does not goes with its key, and the
  // plaintext stays: a file system may have lost a write it answered as done. While it
  // cannot be read back, both stay for the next attempt.
  ReadBack read_back(const PendingErasure& erasure) const {
    const std::string& vault_name = erasure.record.vault_name;
    auto fault = failing(SealStep::VaultVerified, [&] {
      return read_back_fault(root_ / kVaultFolder, vault_name,
                             {erasure.record.size, erasure.record.sha256_hex});
    });
    if (!fault) {
      log(erase_failure(erasure.record.original, vault_name,
                        vault_name + " could not be read back: " + fault.error()));
      return ReadBack::Unread;
    }
    if (!*fault) {
      step(SealStep::VaultVerified);
      return ReadBack::Holds;
    }
    withdraw_unerased(erasure);
    log("failed to seal " + erasure.record.original + " as " + vault_name + ": read back from " +
        "the disk, it does not open to what was sealed (" + **fault + "); " + vault_name +
        " was withdrawn and " + erasure.record.original + " left in place");
    return ReadBack::Withdrawn;
  }

  // Moves the plaintext aside under the record's hidden name, then overwrites and removes
  // it once the keyring's files are on disk and its bytes are proven to be the sealed
  // ones: a crash in the middle leaves nothing that a scan would seal again, and the next
  // start finishes the work.
  Attempt erase(const fs::path& path, DroppedFile& dropped, Tracked& tracked) {
    const PendingErasure erasure = *tracked.sealed;
    const std::string& name = erasure.record.original;
    const std::string& vault_name = erasure.record.vault_name;
    const fs::path drop = root_ / kDropFolder;
    // The whole version is compared while the plaintext has its name still: the rename
    // sets the change time.
    if (!still_the_version(path, dropped)) {
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode)) {
        withdraw_if_edited(tracked, file_version(now));
      }
      if (tracked.sealed) {
        remove_erasure_record(drop, erasure.names);
        tracked.sealed.reset();
        log(left_in_place(name, vault_name));
      }
      return Attempt::Changed;
    }
    if (auto moved = failing(SealStep::MovedAside,
                             [&] { return move_plaintext_aside(drop, name, erasure.names); });
        !moved) {
      log(erase_failure(name, vault_name, moved.error()));
      // A plaintext that moved, though maybe not on disk yet, stays hidden beside its
      // record for the pass that finishes interrupted erasures.
      if (!is_entry(erasure.names.plaintext)) return Attempt::Failed;
      hand_over(erasure);
      return Attempt::Done;
    }
    step(SealStep::MovedAside);
    // A descriptor of this program's own would keep the write lease from being granted.
    dropped.file.fd = FileDescriptor(-1);

    auto erased = erase_moved_aside(erasure, dropped.version);
    if (!erased) {
      log(erase_failure(name, vault_name, erased.error()));
      hand_over(erasure);
      return Attempt::Done;
    }
    switch (*erased) {
      case SealedErasure::NotTheSealed:
        give_back_changed(erasure);
        tracked.sealed.reset();
        return Attempt::Changed;
      case SealedErasure::InUse:
        log(name + " stays hidden as " + erasure.names.plaintext.filename().string() +
            " while another program has it open; it is erased once none has");
        hand_over(erasure);
        return Attempt::Done;
      case SealedErasure::Replaced:
        // Its vault file may be the only copy now: nothing is withdrawn, and the pass for
        // interrupted erasures looks at what stands there.
        hand_over(erasure);
        return Attempt::Done;
      case SealedErasure::Erased:
      case SealedErasure::OtherLinks:
        break;
    }
    step(SealStep::Overwritten);
    remove_erasure_record(drop, erasure.names);
    step(SealStep::Erased);
    if (*erased == SealedErasure::OtherLinks) {
      log(name + " has other hard links; sealed as " + vault_name +
          " and removed from DropToEncrypt without overwriting");
    }
    return Attempt::Done;
  }

  // Only the sealed bytes are erased, and the record says so on disk before the first
  // zero is written over them.
  Result<SealedErasure, std::string> erase_moved_aside(const PendingErasure& erasure,
                                                       const FileVersion& sealed_version) const {
    const SealedPlaintext sealed{erasure.record.size, erasure.record.sha256_hex};
    return erase_sealed_plaintext(
        erasure.names.plaintext, sealed, sealed_version, [&]() -> Result<void, std::string> {
          auto marked = mark_overwrite_begun(root_ / kDropFolder, erasure.record, erasure.names);
          if (marked) step(SealStep::OverwriteBegun);
          return marked;
        });
  }

  // The key must survive a power cut before its vault file is named, and so before the
  // plaintext may go.
  Result<void, std::string> make_key_durable() const {
    return failing(SealStep::KeyDurable, [&]() -> Result<void, std::string> {
      auto durable = make_keyring_durable(keyring_folder_);
      if (!durable) return unexpected(std::move(durable.error()));
      step(SealStep::KeyDurable);
      return {};
    });
  }

  // Leaves a hidden plaintext and its record to the pass that finishes interrupted
  // erasures, which tries again after a wait.
  void hand_over(const PendingErasure& erasure) {
    handed_over_.insert(erasure.names.record.filename().string());
    if (erasures_left_) return;
    Retry retry;
    failed(retry);
    erasures_left_ = retry;
  }

  // A plaintext that is not the sealed version gets its name back, to be sealed again once
  // stable, and the vault file and key made from it are withdrawn. Where the name cannot be
  // given back, both stay for the pass that finishes interrupted erasures.
  void give_back_changed(const PendingErasure& erasure) {
    const fs::path drop = root_ / kDropFolder;
    const std::string& name = erasure.record.original;
    const std::string& vault_name = erasure.record.vault_name;
    if (auto given = give_name_back(drop, name, erasure.names); !given) {
      log(name + " changed while it was sealed as " + vault_name + "; kept as " +
          erasure.names.plaintext.filename().string() +
          ", since its name could not be given back: " + given.error());
      hand_over(erasure);
      return;
    }
    withdraw(erasure);
  }

  // Stores the key and reads it back; false unless the keyring gives back exactly the key
  // the container was sealed with.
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
    // The entry holds no key of this worker's, or none it can tell: whoever wrote it
    // may have sealed a file with it.
    if (!fault.empty()) {
      log(refused + fault);
      return false;
    }
    step(SealStep::KeyVerified);
    return true;
  }

  // Gives the staged container its name, never replacing an entry; the error is the OS
  // error text.
  Result<void, std::string> commit(core::StagedFile& file, const std::string& vault_name) const {
    return failing(SealStep::Committed, [&]() -> Result<void, std::string> {
      auto committed = file.commit_new(vault_name);
      if (!committed) return unexpected(io_error_text(committed.error()));
      if (!*committed) return unexpected(core::os_error_text(EEXIST));
      return {};
    });
  }

  Result<void, std::string> sync_vault() const {
    return failing(SealStep::VaultSynced,
                   [&] { return sync_folder_checked(root_ / kVaultFolder); });
  }

  bool is_regular_vault_file(const std::string& vault_name) const {
    struct stat status {};
    return ::lstat((root_ / kVaultFolder / vault_name).c_str(), &status) == 0 &&
           S_ISREG(status.st_mode);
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
                          "failed to write temp vault file: " + io_error_text(error.error)));
        return;
    }
  }

  static std::string write_failure(const std::string& vault_name, const std::string& reason) {
    return "failed to write " + vault_name + ": " + reason;
  }

  static std::string erase_failure(const std::string& name, const std::string& vault_name,
                                   const std::string& reason) {
    return "failed to erase " + name + " after sealing it as " + vault_name + ": " + reason;
  }

  static std::string left_in_place(const std::string& name, const std::string& vault_name) {
    return name + " changed or was replaced while it was sealed as " + vault_name +
           "; left in place";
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

  // Takes the step `coming` through `take`, unless a test makes it fail.
  template <class Take>
  auto failing(SealStep coming, Take take) const -> decltype(take()) {
    const int injected = options_.fail_step ? options_.fail_step(coming) : 0;
    if (injected != 0) return unexpected(core::os_error_text(injected));
    return take();
  }

  const fs::path root_;
  const DropWorkerStop& stop_;
  const DropWorkerOptions& options_;
  // Paths of DropToEncrypt as the last scan found them.
  std::map<std::string, Tracked> tracked_;
  // Where the keyring daemon keeps its files.
  const fs::path keyring_folder_;
  // When erasures that a crash interrupted wait for the keyring.
  std::optional<Retry> erasures_left_;
  // When paths whose vault files were withdrawn may be sealed again.
  std::map<std::string, Retry> withdrawals_;
  // The records of DropToEncrypt that this run left to the pass for interrupted erasures.
  std::set<std::string> handed_over_;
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

std::chrono::milliseconds retry_wait(int failures, const DropWorkerOptions& options) {
  std::chrono::milliseconds wait = options.scan_interval;
  for (int more = 1; more < failures && wait < options.max_retry_interval; ++more) wait *= 2;
  return std::min(wait, options.max_retry_interval);
}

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
