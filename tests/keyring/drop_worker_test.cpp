// The drop-folder worker against the throwaway keyring of scripts/with-desktop-session
// and a vault in a temporary folder: what it seals, what it leaves alone, and that a
// plaintext is never lost, whatever stops the worker or the keyring.
#include "services/vault/drop_worker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumra/core/crypto/sha256.h"
#include "services/vault/erasure.h"
#include "services/vault/worker_lock.h"
#include "support/bare_session_bus.h"
#include "support/content.h"
#include "support/exfat_mount.h"
#include "support/ext4_image.h"
#include "support/failing_folder_sync.h"
#include "support/folder_contents.h"
#include "support/forked_child.h"
#include "support/fuse_test_fs.h"
#include "support/hung_share.h"
#include "support/private_keyring.h"
#include "support/private_mount.h"
#include "support/refused_leases.h"
#include "support/throwaway_keyring.h"
#include "support/vault_worker.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string random_text(std::size_t size, std::uint64_t seed) {
  const std::vector<std::uint8_t> bytes = random_content(size, seed);
  return {bytes.begin(), bytes.end()};
}

// The vault file name of `source` numbered n: "notes (1).txt.lumra".
std::string numbered_vault_name(const std::string& source, int n) {
  return services::numbered_name(services::split_name(source), n) + ".lumra";
}

// The entries of a Vault folder that are vault files, without the worker's hidden ones.
std::vector<std::string> vault_files_in(const fs::path& vault) {
  std::vector<std::string> files;
  for (const std::string& entry : names_in(vault)) {
    if (!entry.starts_with('.')) files.push_back(entry);
  }
  return files;
}

// Writes `content` over the file at `offset`, as an editor saving in place does; with
// `time_put_back`, the modification time is then set back to what it was, as touch -r,
// cp -p and safe-saves do.
void edit_in_place(const fs::path& path, std::uint64_t offset, const std::string& content,
                   bool time_put_back) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, content.data(), content.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(content.size()));
  if (time_put_back) {
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    EXPECT_EQ(::futimens(fd, times), 0);
  }
  ::close(fd);
}

class DropWorker : public ThrowawayKeyringTest {
 protected:
  // A file name of this test alone, whose vault key account goes at the end.
  std::string fresh_name(std::string_view stem, std::string_view extension) {
    std::string name = unique(stem) + std::string(extension);
    remove_afterwards(services::vault_key_account(name + ".lumra"));
    return name;
  }

  TempVault vault_;
};

TEST_F(DropWorker, SealsAStableFileIntoTheVaultAndErasesThePlaintext) {
  // One chunk of noise, and three chunks of text that are stored gzip-compressed.
  const std::string report = fresh_name("report", ".pdf");
  const std::string notes = fresh_name("notes", ".txt");
  const std::string report_content = random_text(1024, 1);
  const std::vector<std::uint8_t> text = text_content(2 * 1024 * 1024 + 77);
  const std::string notes_content(text.begin(), text.end());
  write_file(vault_.drop() / report, report_content);
  write_file(vault_.drop() / notes, notes_content);

  RunningWorker worker(vault_.root());
  EXPECT_TRUE(poll_until([&] { return names_in(vault_.drop()).empty(); }));
  worker.stop();

  EXPECT_EQ(names_in(vault_.vault()),
            (std::vector<std::string>{notes + ".lumra", report + ".lumra"}));
  EXPECT_EQ(open_with_stored_key(vault_.vault(), report + ".lumra"), report_content);
  EXPECT_EQ(open_with_stored_key(vault_.vault(), notes + ".lumra"), notes_content);
  EXPECT_EQ(worker.lines(), std::vector<std::string>{});
}

TEST_F(DropWorker, WaitsUntilAFileStopsChangingAndTakesTheNextFreeName) {
  const std::string name = fresh_name("growing", ".log");
  remove_afterwards(services::vault_key_account(numbered_vault_name(name, 1)));
  // A vault file of that name is there already.
  write_file(vault_.vault() / (name + ".lumra"), "an older vault file");

  RunningWorker worker(vault_.root(), milliseconds(200));
  std::string written;
  for (int piece = 0; piece < 12; ++piece) {
    written += "line " + std::to_string(piece) + "\n";
    write_file(vault_.drop() / name, written);
    std::this_thread::sleep_for(milliseconds(60));
    ASSERT_TRUE(fs::exists(vault_.drop() / name)) << "sealed while still changing";
  }
  EXPECT_TRUE(poll_until([&] { return !fs::exists(vault_.drop() / name); }));
  worker.stop();

  const std::string sealed_as = numbered_vault_name(name, 1);
  EXPECT_EQ(read_file(vault_.vault() / (name + ".lumra")), "an older vault file");
  EXPECT_EQ(open_with_stored_key(vault_.vault(), sealed_as), written);
}

TEST_F(DropWorker, LeavesEverythingButStableRegularFilesAlone) {
  const fs::path drop = vault_.drop();
  TempDir outside;
  const fs::path target = outside.path() / "only-copy.txt";
  write_file(target, "the user's only copy");

  const std::vector<std::string> left_alone = {".hidden",          "movie.part", "data.tmp",
                                               "setup.crdownload", "empty",      "too-large.bin",
                                               "folder",           "fifo",       "link.txt"};
  for (const std::string name : {".hidden", "movie.part", "data.tmp", "setup.crdownload"}) {
    write_file(drop / name, "content of " + name);
  }
  write_file(drop / "empty", "");
  write_file(drop / "too-large.bin", "marker");
  fs::resize_file(drop / "too-large.bin", services::kDropSizeLimit + 1);
  fs::create_directory(drop / "folder");
  ASSERT_EQ(::mkfifo((drop / "fifo").c_str(), 0600), 0);
  fs::create_symlink(target, drop / "link.txt");
  // Upper case and longer endings are no partial downloads.
  const std::string upper = fresh_name("data", ".TMP");
  const std::string partial = fresh_name("x", ".partial");
  write_file(drop / upper, "sealed");
  write_file(drop / partial, "sealed too");
  // The largest file taken (sparse: the test stores only the marker).
  const std::string largest = fresh_name("largest", ".bin");
  write_file(drop / largest, "marker");
  fs::resize_file(drop / largest, services::kDropSizeLimit);

  RunningWorker worker(vault_.root());
  EXPECT_TRUE(poll_until([&] {
    return !fs::exists(drop / upper) && !fs::exists(drop / partial) && !fs::exists(drop / largest);
  }));
  worker.let_scans_pass(4);
  worker.stop();

  std::vector<std::string> expected = left_alone;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(drop), expected);
  EXPECT_EQ(read_file(drop / "movie.part"), "content of movie.part");
  EXPECT_EQ(fs::file_size(drop / "too-large.bin"), services::kDropSizeLimit + 1);
  EXPECT_TRUE(fs::is_symlink(drop / "link.txt"));
  EXPECT_EQ(read_file(target), "the user's only copy");
  EXPECT_EQ(names_in(vault_.vault()),
            (std::vector<std::string>{upper + ".lumra", largest + ".lumra", partial + ".lumra"}));
  EXPECT_EQ(open_with_stored_key(vault_.vault(), partial + ".lumra"), "sealed too");
  EXPECT_EQ(worker.lines(), std::vector<std::string>{});
}

TEST_F(DropWorker, NeverOverwritesAFileThatHasAnotherName) {
  TempDir outside;
  const fs::path original = outside.path() / "original.txt";
  write_file(original, "the user's only copy");
  const std::string name = fresh_name("linked", ".txt");
  fs::create_hard_link(original, vault_.drop() / name);

  RunningWorker worker(vault_.root());
  EXPECT_TRUE(poll_until([&] { return !fs::exists(vault_.drop() / name); }));
  worker.stop();

  EXPECT_EQ(read_file(original), "the user's only copy");
  EXPECT_EQ(open_with_stored_key(vault_.vault(), name + ".lumra"), "the user's only copy");
  EXPECT_EQ(worker.lines(),
            std::vector<std::string>{name + " has other hard links; sealed as " + name +
                                     ".lumra and removed from DropToEncrypt without overwriting"});
}

TEST_F(DropWorker, AFileEditedWhileItIsSealedIsSealedAgainOnceStableAndNeverTorn) {
  // The first and the last MiB of a file of 16 chunks are rewritten in place while its
  // first frames are written: a container of both versions would hold content that
  // never existed.
  constexpr std::size_t kMiB = 1024 * 1024;
  for (const bool time_put_back : {true, false}) {
    SCOPED_TRACE(time_put_back ? "modification time put back" : "modification time moved");
    TempVault vault;
    const std::string name = fresh_name("edited", ".bin");
    const fs::path path = vault.drop() / name;
    std::string content = random_text(16 * kMiB, 3);
    write_file(path, content);
    const std::string head = random_text(kMiB, 4);
    const std::string tail = random_text(kMiB, 5);
    content.replace(0, kMiB, head);
    content.replace(content.size() - kMiB, kMiB, tail);

    services::DropWorkerOptions options = scanning_every(milliseconds(50));
    bool edited = false;
    options.after_step = [&](services::SealStep step) {
      if (step != services::SealStep::ChunkWritten || edited) return;
      edited = true;
      edit_in_place(path, 0, head, time_put_back);
      edit_in_place(path, 15 * kMiB, tail, time_put_back);
    };
    RunningWorker worker(vault.root(), options);
    EXPECT_TRUE(poll_until([&] { return !fs::exists(path); }));
    worker.stop();

    EXPECT_TRUE(edited);
    EXPECT_EQ(vault_files_in(vault.vault()), std::vector<std::string>{name + ".lumra"});
    EXPECT_TRUE(open_with_stored_key(vault.vault(), name + ".lumra") == content)
        << "the vault file does not hold the edited version";
    EXPECT_EQ(names_in(vault.drop()), std::vector<std::string>{});
    EXPECT_EQ(worker.lines(), std::vector<std::string>{});
  }
}

TEST_F(DropWorker, SealsUnderAFreeNameThatFitsWhateverStandsInVault) {
  // A dangling link takes its name, which a commit without replacing could never have.
  const std::string linked = fresh_name("linked", ".txt");
  const std::string linked_vault = numbered_vault_name(linked, 1);
  remove_afterwards(services::vault_key_account(linked_vault));
  fs::create_symlink(vault_.root() / "nowhere", vault_.vault() / (linked + ".lumra"));
  // 252 bytes: with ".lumra" the name would pass the 255 bytes a file name may have, so the
  // stem loses its end.
  std::string long_name = unique("long");
  long_name += std::string(248 - long_name.size(), 'x') + ".txt";
  const std::string long_vault = long_name.substr(0, 245) + ".txt.lumra";
  remove_afterwards(services::vault_key_account(long_vault));
  write_file(vault_.drop() / linked, "behind a dangling link");
  write_file(vault_.drop() / long_name, "under a long name");

  RunningWorker worker(vault_.root());
  EXPECT_TRUE(poll_until([&] { return names_in(vault_.drop()).empty(); }));
  worker.stop();

  std::vector<std::string> expected = {linked + ".lumra", linked_vault, long_vault};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(vault_.vault()), expected);
  EXPECT_EQ(open_with_stored_key(vault_.vault(), linked_vault), "behind a dangling link");
  EXPECT_EQ(open_with_stored_key(vault_.vault(), long_vault), "under a long name");
  EXPECT_EQ(worker.lines(), std::vector<std::string>{});
}

TEST_F(DropWorker, AFailureAfterTheVaultFileIsNamedKeepsThePlaintextAndNeverSealsItTwice) {
  using Step = services::SealStep;
  const struct {
    Step step;
    int error;
    std::string line;  // with the name in place of "{}"
  } cases[] = {
      {Step::VaultSynced, EIO,
       "failed to write {}.lumra: failed to commit vault file: Input/output error (os error 5)"},
      // Nothing was sealed yet: the container was never named.
      {Step::Recorded, ENOSPC,
       "failed to seal {} as {}.lumra: its erasure record could not be written: No space left on "
       "device (os error 28); {} left in place"},
      // Nothing was named yet either: the key goes again, the plaintext stays.
      {Step::KeyDurable, EIO,
       "failed to write {}.lumra: the keyring's files could not be synced: Input/output error (os "
       "error 5)"},
      // A vault file that cannot be read back proves nothing either way: both stay.
      {Step::VaultVerified, EIO,
       "failed to erase {} after sealing it as {}.lumra: {}.lumra could not be read back: "
       "Input/output error (os error 5)"},
      {Step::MovedAside, EIO,
       "failed to erase {} after sealing it as {}.lumra: Input/output error (os error 5)"},
  };
  constexpr int kFailures = 3;
  for (const auto& test : cases) {
    TempVault vault;
    const std::string name = fresh_name("synced", ".txt");
    SCOPED_TRACE(name);
    remove_afterwards(services::vault_key_account(numbered_vault_name(name, 1)));
    const fs::path path = vault.drop() / name;
    write_file(path, "sealed once");

    services::DropWorkerOptions options = scanning_every(milliseconds(20));
    options.max_retry_interval = milliseconds(80);
    int failures = 0;
    bool kept = true;
    options.fail_step = [&](Step step) {
      if (step != test.step || failures == kFailures) return 0;
      ++failures;
      kept = kept && read_file(path) == "sealed once";
      return test.error;
    };
    RunningWorker worker(vault.root(), options);
    EXPECT_TRUE(poll_until([&] { return !fs::exists(path); }));
    worker.stop();

    EXPECT_EQ(failures, kFailures);
    EXPECT_TRUE(kept) << "the plaintext went before its sealed copy was proven";
    EXPECT_EQ(vault_files_in(vault.vault()), std::vector<std::string>{name + ".lumra"});
    EXPECT_EQ(open_with_stored_key(vault.vault(), name + ".lumra"), "sealed once");
    EXPECT_EQ(
        services::keystore_get(services::vault_key_account(numbered_vault_name(name, 1))).value(),
        std::nullopt);
    EXPECT_EQ(names_in(vault.drop()), std::vector<std::string>{});
    std::string line = test.line;
    for (std::size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, name);
    EXPECT_EQ(worker.lines(), std::vector<std::string>(kFailures, line));
  }
}

TEST(DropWorkerRetry, WaitsDoubleFromTheScanIntervalUpToTheLongestWait) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  services::DropWorkerOptions options;
  const struct {
    int failures;
    milliseconds wait;
  } cases[] = {{1, seconds(2)},   {2, seconds(4)}, {3, seconds(8)},
               {8, seconds(256)}, {9, minutes(5)}, {1000, minutes(5)}};
  for (const auto& test : cases) {
    EXPECT_EQ(services::retry_wait(test.failures, options), test.wait) << test.failures;
  }
  options.max_retry_interval = seconds(1);
  EXPECT_EQ(services::retry_wait(1, options), seconds(1));
}

TEST_F(DropWorker, ALastingFailureIsTriedAgainAfterGrowingWaitsWithOneLinePerAttempt) {
  const std::string name = fresh_name("a", ".txt");
  fs::remove_all(vault_.vault());
  write_file(vault_.drop() / name, "plaintext");
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  options.max_retry_interval = milliseconds(160);

  const auto started = std::chrono::steady_clock::now();
  RunningWorker worker(vault_.root(), options);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  worker.stop();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Waits of 20, 40, 80 and then 160 ms between attempts; a scan every 20 ms would make
  // about six times as many.
  const std::size_t most =
      5 + static_cast<std::size_t>(std::chrono::duration_cast<milliseconds>(elapsed) /
                                   milliseconds(160));
  const std::vector<std::string> lines = worker.lines();
  EXPECT_GE(lines.size(), 3u);
  EXPECT_LE(lines.size(), most);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "failed to write " + name +
                        ".lumra: failed to create temp vault file: No such file or directory (os "
                        "error 2)");
  }
  EXPECT_EQ(read_file(vault_.drop() / name), "plaintext");
}

TEST_F(DropWorker, AFileWhoseSealingFailedIsTriedAgainAtOnceWhenItChanges) {
  const std::string name = fresh_name("a", ".txt");
  const fs::path path = vault_.drop() / name;
  fs::remove_all(vault_.vault());
  write_file(path, "first version");
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  options.max_retry_interval = std::chrono::hours(1);
  RunningWorker worker(vault_.root(), options);
  // After nine failures the next attempt is 5.12 s away.
  ASSERT_TRUE(poll_until([&] { return worker.lines().size() >= 9; }));

  // The cause goes away, but the same version is not tried again before its wait is over.
  ASSERT_TRUE(fs::create_directory(vault_.vault()));
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(read_file(path), "first version");
  EXPECT_EQ(worker.lines().size(), 9u);

  // A new version waits one pause only.
  write_file(path, "second version");
  EXPECT_TRUE(poll_until([&] { return !fs::exists(path); }, std::chrono::seconds(3)));
  worker.stop();
  EXPECT_EQ(open_with_stored_key(vault_.vault(), name + ".lumra"), "second version");
}

// What DropToEncrypt and Vault under `root` hold: each entry of DropToEncrypt, whole when
// it holds `content`, else with its size, and whether each vault file that `list_vault`
// lists opens to `content`.
std::string vault_report(const fs::path& root, const std::string& content,
                         std::vector<std::string> (*list_vault)(const fs::path&) = vault_files_in) {
  std::string report;
  const fs::path drop = root / services::kDropFolder;
  for (const std::string& entry : names_in(drop)) {
    const std::string left = read_file(drop / entry);
    report += "left " + entry + " (" +
              (left == content ? "whole" : std::to_string(left.size()) + " bytes") + "); ";
  }
  for (const std::string& entry : list_vault(root / services::kVaultFolder)) {
    const bool opens = open_with_stored_key(root / services::kVaultFolder, entry) == content;
    report += entry + (opens ? " opens; " : " does not open; ");
  }
  return report;
}

// Runs a worker on the vault under `root` until it erased a plaintext (20 s at most),
// calling `at_step` after each step.
void run_until_erased(const fs::path& root, services::DropWorkerOptions options,
                      const std::function<void(services::SealStep)>& at_step = {}) {
  services::DropWorkerStop stop;
  options.after_step = [&](services::SealStep step) {
    if (at_step) at_step(step);
    if (step == services::SealStep::Erased) stop.request();
  };
  std::thread watchdog([&] { (void)stop.wait_for_request(std::chrono::seconds(20)); });
  services::run_drop_folder_watcher(root, stop, options);
  stop.request();
  watchdog.join();
}

// Drops `content` as `name` into the vault under `root` and runs a worker there until it
// erased a plaintext; gives the vault_report then.
std::string seal_until_erased(const fs::path& root, const std::string& name,
                              const std::string& content, const services::DropWorkerOptions& options,
                              std::vector<std::string> (*list_vault)(const fs::path&)) {
  write_file(root / services::kDropFolder / name, content);
  run_until_erased(root, options);
  return vault_report(root, content, list_vault);
}

// Runs a worker on the vault under `root`, silent, until it erased a plaintext, and copies
// `disk` to `copy` the moment it took the step `cut`, as a power cut there would leave it;
// whether it did.
bool run_cut_at(const fs::path& root, const Ext4Image& disk, services::SealStep cut,
                const fs::path& copy) {
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  options.log = [](std::string_view) {};
  bool copied = false;
  run_until_erased(root, options, [&](services::SealStep step) {
    if (step == cut) copied = disk.copy_disk_to(copy);
  });
  return copied;
}

TEST_F(DropWorker, SealsAndErasesOnAnExfatStick) {
  // No hard links, no unnamed files and no exclusive renames there.
  const ExfatImage stick;
  TempDir mount_point;
  const fs::path root = mount_point.path() / "Lumra";
  const std::string name = fresh_name("stick", ".txt");
  const std::string content = random_text(1024 * 1024 + 5, 11);
  // The child is the first in this process to use the keyring.
  auto answer = stick.run_mounted_at(mount_point.path(), [&] {
    if (!services::ensure_vault_layout(root)) return std::string("no layout");
    return seal_until_erased(root, name, content, scanning_every(milliseconds(20)), names_in);
  });
  if (!answer) GTEST_SKIP() << answer.error();
  EXPECT_EQ(*answer, name + ".lumra opens; ");
}

// The one file of DropToEncrypt that holds a plaintext, under its name or hidden.
fs::path plaintext_in(const fs::path& drop) {
  for (const std::string& entry : names_in(drop)) {
    if (!entry.ends_with(".record")) return drop / entry;
  }
  return {};
}

// Drops a file of 3 MiB into the vault under `root` and edits its second MiB in place,
// its modification time put back, once the worker reaches `at`; then lets the worker run
// until that name is gone from DropToEncrypt and a vault file opens to the edited version,
// or 20 seconds have passed. Reports every vault file and what it opens to, what is left
// in DropToEncrypt, and the worker's lines.
std::string seal_edited_at(const fs::path& root, const std::string& name, services::SealStep at) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const fs::path drop = root / services::kDropFolder;
  const fs::path vault = root / services::kVaultFolder;
  const std::string original = random_text(3 * kMiB, 21);
  const std::string change = random_text(kMiB, 22);
  std::string edited = original;
  edited.replace(kMiB, kMiB, change);
  write_file(drop / name, original);

  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  std::atomic<bool> done{false};
  options.after_step = [&](services::SealStep step) {
    if (step != at || done.exchange(true)) return;
    edit_in_place(plaintext_in(drop), kMiB, change, true);
  };
  RunningWorker worker(root, options);
  (void)poll_until([&] {
    if (!names_in(drop).empty()) return false;
    for (const std::string& entry : vault_files_in(vault)) {
      if (open_with_stored_key(vault, entry) == edited) return true;
    }
    return false;
  });
  worker.stop();

  std::string report;
  for (const std::string& entry : vault_files_in(vault)) {
    const std::string opened = open_with_stored_key(vault, entry);
    report += entry + (opened == edited     ? " opens to the edited version; "
                       : opened == original ? " opens to the original; "
                                            : " does not open; ");
  }
  for (const std::string& entry : names_in(drop)) report += "left " + entry + "; ";
  for (const std::string& line : worker.lines()) report += line + "; ";
  return report;
}

// What seal_edited_at reports when the edit is caught: the vault file made from the
// original is withdrawn, and the edited version sealed under the name it had.
std::string edit_caught(const std::string& name) {
  return name + ".lumra opens to the edited version; " + name + " changed while it was sealed as " +
         name + ".lumra; " + name + ".lumra was withdrawn and " + name + " left in place; ";
}

TEST_F(DropWorker, AnEditThatKeepsSizeAndTimesIsCaughtByTheHashAndNeverErased) {
  // Moved aside, the plaintext is hashed before its first byte is overwritten; an editor
  // saving in place there, its time put back, changes nothing the time stamps see.
  const std::string name = fresh_name("edited", ".bin");
  EXPECT_EQ(seal_edited_at(vault_.root(), name, services::SealStep::MovedAside), edit_caught(name));
}

TEST_F(DropWorker, OnAnExfatStickAnEditWithItsTimePutBackIsNeverErased) {
  // The change time there is the modification time in whole seconds, so an edit with the
  // time put back passes every look at the stamps: while the container is written (which
  // then holds parts of both versions), right after the sealing, and after the move aside.
  for (const services::SealStep at : {services::SealStep::ChunkWritten, services::SealStep::Sealed,
                                      services::SealStep::MovedAside}) {
    const ExfatImage stick;
    TempDir mount_point;
    const fs::path root = mount_point.path() / "Lumra";
    const std::string name = fresh_name("stick", ".bin");
    // The child is the first in this process to use the keyring.
    auto answer = stick.run_mounted_at(mount_point.path(), [&] {
      if (!services::ensure_vault_layout(root)) return std::string("no layout");
      return seal_edited_at(root, name, at);
    });
    if (auto why = why_not_run(answer)) GTEST_SKIP() << *why;
    // Either the hash catches the edit, or the edit is seen before anything is kept: it
    // landed before the sealing read that part, or the stick's write-back moved the
    // modification time after it was put back. Either way the vault ends up holding the
    // edited version alone, and nothing else was erased.
    const std::string sealed_as_edited = name + ".lumra opens to the edited version; ";
    EXPECT_THAT(*answer, ::testing::AnyOf(edit_caught(name), sealed_as_edited))
        << static_cast<int>(at);
  }
}

TEST_F(DropWorker, AFileAnotherProgramHoldsOpenStaysHiddenUntilItIsClosed) {
  const std::string name = fresh_name("held", ".txt");
  const std::string content = random_text(64 * 1024, 25);
  write_file(vault_.drop() / name, content);
  // A writer that keeps the file open could write to it after its bytes were proven.
  int writer = ::open((vault_.drop() / name).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  options.max_retry_interval = milliseconds(40);
  RunningWorker worker(vault_.root(), options);
  ASSERT_TRUE(poll_until([&] { return !worker.lines().empty(); }));
  std::this_thread::sleep_for(milliseconds(200));
  const fs::path hidden = plaintext_in(vault_.drop());
  EXPECT_TRUE(hidden.filename().string().starts_with(services::kErasurePrefix));
  EXPECT_EQ(read_file(hidden), content);

  ::close(writer);
  EXPECT_TRUE(poll_until([&] { return names_in(vault_.drop()).empty(); }));
  worker.stop();
  EXPECT_EQ(vault_files_in(vault_.vault()), std::vector<std::string>{name + ".lumra"});
  EXPECT_EQ(open_with_stored_key(vault_.vault(), name + ".lumra"), content);
  const std::vector<std::string> lines = worker.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), name + " stays hidden as " + hidden.filename().string() +
                               " while another program has it open; it is erased once none has");
  for (std::size_t at = 1; at < lines.size(); ++at) {
    EXPECT_EQ(lines[at], name + " stays hidden as " + hidden.filename().string() +
                             " until it can be erased: another program has it open");
  }
}

// Where no lease is granted the worker looks for other holders itself; a process that holds
// a file on a share that stopped answering holds up neither the sealing nor the worker's end.
TEST_F(DropWorker, WithoutALeaseAHolderOfAFileOnAHungShareHoldsUpNeitherSealingNorTheStop) {
  const std::string name = fresh_name("beside-a-hung-share", ".txt");
  const std::string content = random_text(64 * 1024, 43);
  const fs::path root = vault_.root();
  TempDir share;
  // The child is the first in this process to use the keyring.
  auto answer = run_with_private_mounts(
      [&] { return mount_hung_share(share.path()) >= 0; },
      [&]() -> std::string {
        if (!refuse_leases()) return "this kernel takes no seccomp filter";
        // Opening for a path alone asks the share nothing; looking at the file would.
        const int on_share = ::open(share.path().c_str(), O_PATH | O_CLOEXEC);
        if (on_share < 0) return "cannot open the share";
        ForkedHolder holder;
        ::close(on_share);
        if (!holder.started()) return "cannot fork";
        write_file(vault_.drop() / name, content);
        auto stop = std::make_shared<services::DropWorkerStop>();
        services::DropWorkerOptions options = scanning_every(milliseconds(20));
        options.after_step = [stop](services::SealStep step) {
          if (step == services::SealStep::Erased) stop->request();
        };
        // Detached: a worker that waits on the share waits for good, and ends with the child.
        std::thread([root, stop, options] {
          services::run_drop_folder_watcher(root, *stop, options);
          stop->mark_ended();
        }).detach();
        if (!stop->wait_until_ended(std::chrono::seconds(30)))
          return "the worker neither sealed the file nor ended";
        std::string report;
        for (const std::string& entry : names_in(vault_.drop())) report += "left " + entry + "; ";
        for (const std::string& entry : vault_files_in(vault_.vault())) {
          const bool opens = open_with_stored_key(vault_.vault(), entry) == content;
          report += entry + (opens ? " opens; " : " does not open; ");
        }
        return report;
      },
      private_mount_detail::MountPrivilege::Own);
  if (!answer) GTEST_SKIP() << "this machine lets the test make no mount namespace or FUSE mount";
  if (*answer == "this kernel takes no seccomp filter") GTEST_SKIP() << *answer;
  EXPECT_EQ(*answer, name + ".lumra opens; ");
}

// Where no lease is granted, a file whose only holder is a shared writable mapping, its
// descriptor long closed, stays while it is mapped; what is written through the mapping is
// an edit that is sealed once the mapping goes. The mapping is this process's own, which the
// worker counts as it counts any other process's.
TEST_F(DropWorker, WithoutALeaseAFileEditedThroughASharedMappingIsSealedAsEditedNotErasedUnderIt) {
  const std::string name = fresh_name("mapped", ".db");
  const fs::path path = vault_.drop() / name;
  const std::string content = random_text(256 * 1024, 47);
  const std::string edited = "EDITED" + content.substr(6);
  write_file(path, content);
  // The child is the first in this process to use the keyring.
  auto child = run_in_forked_child([&]() -> std::string {
    if (!refuse_leases()) return "this kernel takes no seccomp filter";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    void* mapping = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) return "cannot map the file";
    services::DropWorkerOptions options = scanning_every(milliseconds(20));
    options.max_retry_interval = milliseconds(40);
    RunningWorker worker(vault_.root(), options);
    // Told that it waits for the holder, or erased at once.
    (void)poll_until([&] { return !worker.lines().empty() || names_in(vault_.drop()).empty(); });
    worker.let_scans_pass(20);
    const fs::path kept = plaintext_in(vault_.drop());
    if (kept.empty() || read_file(kept) != content) return "erased under the mapping";

    std::memcpy(mapping, "EDITED", 6);
    ::msync(mapping, content.size(), MS_SYNC);
    ::munmap(mapping, content.size());
    const bool sealed_as_edited = poll_until([&] {
      return names_in(vault_.drop()).empty() &&
             open_with_stored_key(vault_.vault(), name + ".lumra") == edited;
    });
    worker.stop();
    std::string report = sealed_as_edited ? "sealed as edited; " : "not sealed as edited; ";
    for (const std::string& entry : vault_files_in(vault_.vault())) report += entry + "; ";
    return report;
  });
  ASSERT_TRUE(child) << child.error();
  if (child->output == "this kernel takes no seccomp filter") GTEST_SKIP() << child->output;
  EXPECT_EQ(child->output, "sealed as edited; " + name + ".lumra; ");
}

TEST_F(DropWorker, ZerosWrittenOverAHeldFileAreAnEditThatIsSealedNeverErased) {
  // A database clearing pages, a disk image discarding blocks: while the file waits hidden
  // for its holder, zeros go over part of it and the time is put back. Every byte is then
  // zero or the original's, as an interrupted overwrite would leave it, but none was
  // overwritten by the worker.
  const std::string name = fresh_name("held", ".db");
  const fs::path path = vault_.drop() / name;
  constexpr std::size_t kHalf = 128 * 1024;
  const std::string content = random_text(2 * kHalf, 31);
  const std::string edited = std::string(kHalf, '\0') + content.substr(kHalf);
  write_file(path, content);
  const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  options.max_retry_interval = milliseconds(40);
  RunningWorker worker(vault_.root(), options);
  ASSERT_TRUE(poll_until([&] { return !worker.lines().empty(); }));

  struct stat before {};
  ASSERT_EQ(::fstat(holder, &before), 0);
  ASSERT_EQ(::pwrite(holder, edited.data(), kHalf, 0), static_cast<ssize_t>(kHalf));
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::futimens(holder, times), 0);
  // Passes go by while the file is held: it stays, edited.
  worker.let_scans_pass(20);
  const fs::path kept = plaintext_in(vault_.drop());
  ASSERT_FALSE(kept.empty()) << "erased while another program held it";
  EXPECT_TRUE(read_file(kept) == edited);

  ::close(holder);
  EXPECT_TRUE(poll_until([&] {
    return names_in(vault_.drop()).empty() &&
           open_with_stored_key(vault_.vault(), name + ".lumra") == edited;
  }));
  worker.stop();
  // The vault file made from the bytes before the edit went with its key, and the log
  // tells that the erasure never began.
  EXPECT_EQ(vault_files_in(vault_.vault()), std::vector<std::string>{name + ".lumra"});
  EXPECT_THAT(worker.lines(),
              ::testing::Contains(::testing::AllOf(
                  ::testing::StartsWith(name + " changed while it waited hidden as " +
                                        std::string(services::kErasurePrefix)),
                  ::testing::EndsWith(" to be erased, before any of it was overwritten; restored "
                                      "in DropToEncrypt as " +
                                      name + "; " + name + ".lumra was withdrawn"))));
}

TEST_F(DropWorker, AnEditCaughtBeforeTheMoveAsideWithdrawsTheVaultFileMadeBeforeIt) {
  const std::string name = fresh_name("edited", ".bin");
  remove_afterwards(services::vault_key_account(numbered_vault_name(name, 1)));
  EXPECT_EQ(seal_edited_at(vault_.root(), name, services::SealStep::VaultSynced),
            edit_caught(name));
}

TEST_F(DropWorker, TwoWorkersOnOneVaultNeverWorkAtOnceAndTheWaitingOneTakesOver) {
  // A second copy of the program, started on the same home.
  constexpr std::size_t kFiles = 40;
  std::vector<std::pair<std::string, std::string>> files;
  const auto drop_file = [&](std::size_t n) {
    files.emplace_back(fresh_name("twice", ".txt"), random_text(4096 + n, 100 + n));
    remove_afterwards(services::vault_key_account(numbered_vault_name(files.back().first, 1)));
    write_file(vault_.drop() / files.back().first, files.back().second);
  };
  for (std::size_t n = 0; n < kFiles; ++n) drop_file(n);
  RunningWorker one(vault_.root(), milliseconds(20));
  RunningWorker other(vault_.root(), milliseconds(20));
  EXPECT_TRUE(poll_until([&] { return names_in(vault_.drop()).empty(); }));
  std::this_thread::sleep_for(milliseconds(100));

  const std::vector<std::string> waits = {"another drop worker works on " + vault_.root().string() +
                                          "; this one waits until it ends"};
  const bool one_works = other.lines() == waits;
  RunningWorker& working = one_works ? one : other;
  RunningWorker& waiting = one_works ? other : one;
  EXPECT_EQ(working.lines(), std::vector<std::string>{});
  EXPECT_EQ(waiting.lines(), waits);
  // Once the working one ends, the waiting one seals what comes.
  working.stop();
  drop_file(kFiles);
  EXPECT_TRUE(poll_until([&] { return names_in(vault_.drop()).empty(); }));
  waiting.stop();

  EXPECT_EQ(vault_files_in(vault_.vault()).size(), files.size());
  for (const auto& [name, content] : files) {
    EXPECT_EQ(open_with_stored_key(vault_.vault(), name + ".lumra"), content) << name;
  }
}

TEST_F(DropWorker, WhereNoLockCanBeHadTheWorkerDoesNotStartAndSaysWhy) {
  const std::string name = fresh_name("unlocked", ".txt");
  write_file(vault_.drop() / name, "plaintext");
  fs::create_directory(vault_.root() / services::kWorkerLockName);
  RunningWorker worker(vault_.root(), milliseconds(20));
  worker.let_scans_pass(8);
  worker.stop();

  EXPECT_EQ(read_file(vault_.drop() / name), "plaintext");
  EXPECT_EQ(names_in(vault_.vault()), std::vector<std::string>{});
  EXPECT_EQ(worker.lines(),
            std::vector<std::string>{"the drop folder is not watched: " +
                                     (vault_.root() / services::kWorkerLockName).string() +
                                     " cannot be locked: Is a directory (os error 21)"});
}

TEST_F(DropWorker, AKeyThatDoesNotReadBackLeavesTheEntryToWhoeverWroteIt) {
  // Another worker stores its key under the same account between this one's store and
  // read back: that key may be all that opens the other's vault file.
  const std::string name = fresh_name("contested", ".txt");
  const std::string account = services::vault_key_account(name + ".lumra");
  const std::string numbered = numbered_vault_name(name, 1);
  remove_afterwards(services::vault_key_account(numbered));
  const std::string others = seal_sample("another file", name).key_text;
  write_file(vault_.drop() / name, "plaintext");
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  std::atomic<bool> taken{false};
  options.after_step = [&](services::SealStep step) {
    if (step != services::SealStep::KeyStored || taken.exchange(true)) return;
    (void)services::keystore_set(account, others);
  };
  RunningWorker worker(vault_.root(), options);
  EXPECT_TRUE(poll_until([&] { return names_in(vault_.drop()).empty(); }));
  worker.stop();

  auto stored = services::keystore_get(account);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(core::text_of((*stored)->span()), others);
  // The next attempt keeps clear of the name whose entry is taken.
  EXPECT_EQ(vault_files_in(vault_.vault()), std::vector<std::string>{numbered});
  EXPECT_EQ(open_with_stored_key(vault_.vault(), numbered), "plaintext");
  EXPECT_EQ(worker.lines(),
            std::vector<std::string>{"OS keyring unavailable; refused to encrypt " + name +
                                     " without secure key storage: OS keyring returned another key "
                                     "after write"});
}

TEST(DropWorkerLock, IsHeldByOneWorkerAtATimeOnTheFileSystemsAVaultLivesOn) {
  // Each lock answer below, for one file system.
  const auto lock_twice = [](const fs::path& root) {
    std::string report;
    const auto take = [&] {
      auto lock = services::lock_vault_for_worker(root);
      report += lock
                    ? "locked; "
                    : (lock.error().held_elsewhere ? "held elsewhere; " : lock.error().text + "; ");
      return lock;
    };
    {
      auto first = take();
      (void)take();
    }
    (void)take();
    return report;
  };
  const std::string expected = "locked; held elsewhere; locked; ";
  const TempDir local;
  EXPECT_EQ(lock_twice(local.path()), expected);

  // exFAT and FAT through FUSE, whose drivers take no lock of their own.
  const ExfatImage stick;
  TempDir mount_point;
  auto answer =
      stick.run_mounted_at(mount_point.path(), [&] { return lock_twice(mount_point.path()); });
  if (auto why = why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer, expected);
  const FuseTestFs fat(kMtimeOnRenameFs);
  answer = fat.run_mounted_at(mount_point.path(), [&] { return lock_twice(mount_point.path()); });
  if (auto why = why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer, expected);
}

TEST_F(DropWorker, OnAFileSystemThatSetsTheTimeOnARenameASealedFileIsErasedOnce) {
  // The move aside sets the modification time there; only the hash tells whether the
  // plaintext changed.
  const FuseTestFs fat(kMtimeOnRenameFs);
  TempDir mount_point;
  const fs::path root = mount_point.path() / "Lumra";
  const std::string name = fresh_name("fat", ".txt");
  const std::string content = random_text(300 * 1024, 41);
  // The child is the first in this process to use the keyring.
  auto answer = fat.run_mounted_at(mount_point.path(), [&]() -> std::string {
    const fs::path probe = mount_point.path() / "probe";
    write_file(probe, "probe");
    const timespec long_ago[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, probe.c_str(), long_ago, 0);
    fs::rename(probe, mount_point.path() / "renamed");
    struct stat renamed {};
    if (::stat((mount_point.path() / "renamed").c_str(), &renamed) != 0 ||
        renamed.st_mtim.tv_sec == 1000000000) {
      return "the file system kept the time on a rename";
    }
    fs::remove(mount_point.path() / "renamed");

    if (!services::ensure_vault_layout(root)) return "no layout";
    services::DropWorkerOptions options = scanning_every(milliseconds(20));
    std::vector<std::string> lines;
    options.log = [&](std::string_view line) { lines.emplace_back(line); };
    std::string report = seal_until_erased(root, name, content, options, vault_files_in);
    for (const std::string& line : lines) report += line + "; ";
    return report;
  });
  if (auto why = why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer, name + ".lumra opens; ");
}

TEST_F(DropWorker, OnAFileSystemThatLosesEarlyWritesNothingIsErasedWhoseVaultFileDoesNotOpen) {
  // A write to a file's first block that comes after a later one in it is lost there, and
  // a container's headers are written after its frames: the vault file of a small file
  // begins with zeros there, though every write was answered as done. A larger one is
  // whole.
  const FuseTestFs fat(kFirstBlockLossFs);
  TempDir mount_point;
  const fs::path root = mount_point.path() / "Lumra";
  const std::string small = fresh_name("small", ".txt");
  const std::string large = fresh_name("large", ".txt");
  const std::string small_content = random_text(1000, 51);
  const std::string large_content = random_text(8000, 52);
  // The child is the first in this process to use the keyring.
  auto answer = fat.run_mounted_at(mount_point.path(), [&]() -> std::string {
    if (!services::ensure_vault_layout(root)) return "no layout";
    const fs::path drop = root / services::kDropFolder;
    const fs::path vault = root / services::kVaultFolder;
    write_file(drop / small, small_content);
    write_file(drop / large, large_content);
    services::DropWorkerOptions options = scanning_every(milliseconds(20));
    options.max_retry_interval = milliseconds(80);
    RunningWorker worker(root, options);
    (void)poll_until([&] { return !fs::exists(drop / large) && worker.lines().size() >= 3; });
    worker.stop();
    std::string report;
    for (const std::string& entry : names_in(drop)) {
      report += "left " + entry + (read_file(drop / entry) == small_content ? " whole; " : "; ");
    }
    for (const std::string& entry : vault_files_in(vault)) {
      report += entry + (open_with_stored_key(vault, entry) == large_content ? " opens; "
                                                                             : " does not open; ");
    }
    const auto key = services::keystore_get(services::vault_key_account(small + ".lumra"));
    if (!key || key->has_value()) report += "the small file's key stays; ";
    // Tried again after each wait, with the same line each time.
    const std::vector<std::string> lines = worker.lines();
    const std::string line = lines.empty() ? std::string() : lines.front();
    const bool retried = lines.size() >= 3 &&
                         std::count(lines.begin(), lines.end(), line) ==
                             static_cast<std::ptrdiff_t>(lines.size());
    return report + (retried ? "at each attempt: " : "not tried again alike: ") + line;
  });
  if (auto why = why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer, "left " + small + " whole; " + large + ".lumra opens; at each attempt: " +
                         "failed to seal " + small + " as " + small + ".lumra: read back from " +
                         "the disk, it does not open to what was sealed (invalid .lumra magic); " +
                         small + ".lumra was withdrawn and " + small + " left in place");
}

TEST_F(DropWorker, ASealingWithdrawnWithNothingEditedIsTriedAgainOnlyAfterGrowingWaits) {
  // A change of mode alone moves the change time, just before the move aside: the vault
  // file is withdrawn each time, though nothing was edited.
  const std::string name = fresh_name("touched", ".txt");
  const fs::path path = vault_.drop() / name;
  write_file(path, "never edited");
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  options.max_retry_interval = std::chrono::hours(1);
  bool toggled = false;
  options.after_step = [&](services::SealStep step) {
    if (step != services::SealStep::VaultSynced) return;
    toggled = !toggled;
    ::chmod(path.c_str(), toggled ? 0640 : 0600);
  };
  RunningWorker worker(vault_.root(), options);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  worker.stop();

  // Waits of 20, 40, 80 ms and on, doubling: about eight rounds in three seconds, where a
  // round every few pauses would make thirty.
  const std::vector<std::string> lines = worker.lines();
  EXPECT_GE(lines.size(), 3u);
  EXPECT_LE(lines.size(), 10u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line, name + " changed while it was sealed as " + name + ".lumra; " + name +
                        ".lumra was withdrawn and " + name + " left in place");
  }
  EXPECT_EQ(read_file(path), "never edited");
  EXPECT_EQ(vault_files_in(vault_.vault()), std::vector<std::string>{});
}

TEST_F(DropWorker, AMoveAsideWhoseFolderSyncFailedIsMadeDurableBeforeTheOverwrite) {
  // Overwritten while its hidden name might not survive a crash, the plaintext could be
  // left half zeroed under its own name, to be sealed again.
  const std::string name = fresh_name("unsynced", ".txt");
  const fs::path drop = vault_.drop();
  const std::string content = random_text(64 * 1024, 33);
  write_file(drop / name, content);
  std::optional<FailingFolderSync> failing;
  std::mutex guard;
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  options.max_retry_interval = milliseconds(40);
  options.after_step = [&](services::SealStep step) {
    const std::lock_guard lock(guard);
    if (step == services::SealStep::VaultSynced) failing.emplace(drop);
  };
  RunningWorker worker(vault_.root(), options);
  ASSERT_TRUE(poll_until([&] { return worker.lines().size() >= 4; }));
  const fs::path hidden = plaintext_in(drop);
  EXPECT_TRUE(hidden.filename().string().starts_with(services::kErasurePrefix));
  EXPECT_TRUE(read_file(hidden) == content);
  {
    const std::lock_guard lock(guard);
    failing.reset();
  }
  EXPECT_TRUE(poll_until([&] { return names_in(drop).empty(); }));
  worker.stop();

  EXPECT_EQ(open_with_stored_key(vault_.vault(), name + ".lumra"), content);
  const std::vector<std::string> lines = worker.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "failed to erase " + name + " after sealing it as " + name +
                               ".lumra: Input/output error (os error 5)");
  for (std::size_t at = 1; at < lines.size(); ++at) {
    EXPECT_EQ(lines[at], name + " stays hidden as " + hidden.filename().string() +
                             " until it can be erased: Input/output error (os error 5)");
  }
}

TEST_F(DropWorker, ThePlaintextIsUntouchedUntilTheKeyringsFilesAreOnDisk) {
  using Step = services::SealStep;
  const std::string name = fresh_name("ordered", ".bin");
  const std::string content = random_text(2 * 1024 * 1024 + 3, 23);
  write_file(vault_.drop() / name, content);
  services::DropWorkerOptions options = scanning_every(milliseconds(20));
  std::vector<std::pair<Step, bool>> steps;  // each step, and whether the plaintext was whole
  options.after_step = [&](Step step) {
    if (step == Step::ChunkWritten) return;
    // The worker holds the plaintext under a write lease then, which an open would break.
    if (step == Step::OverwriteBegun) {
      steps.emplace_back(step, true);
      return;
    }
    const fs::path plaintext = plaintext_in(vault_.drop());
    steps.emplace_back(step, !plaintext.empty() && read_file(plaintext) == content);
  };
  RunningWorker worker(vault_.root(), options);
  EXPECT_TRUE(poll_until([&] { return names_in(vault_.drop()).empty(); }));
  worker.stop();

  const std::vector<std::pair<Step, bool>> expected = {
      {Step::Sealed, true},       {Step::KeyStored, true},  {Step::KeyVerified, true},
      {Step::Recorded, true},     {Step::KeyDurable, true}, {Step::Committed, true},
      {Step::VaultSynced, true},  {Step::VaultVerified, true}, {Step::MovedAside, true},
      {Step::OverwriteBegun, true}, {Step::Overwritten, false}, {Step::Erased, false}};
  EXPECT_EQ(steps, expected);
}

TEST(DropWorkerPowerCut, OnceTheVaultFileIsNamedTheKeyIsOnTheKeyringsDisk) {
  // The keyring keeps its files on a disk of their own, apart from ~/Lumra; the disk is
  // copied the moment the vault file has its name, and the moment the plaintext has been
  // overwritten, as a power cut there would leave it. A vault file named without its key
  // on disk would open with nothing after the cut.
  using Step = services::SealStep;
  for (const Step cut : {Step::Committed, Step::Overwritten}) {
    SCOPED_TRACE(static_cast<int>(cut));
    const Ext4Image disk;
    TempDir mount_point;
    TempDir copies;
    TempVault vault;
    const fs::path copy = copies.path() / "cut.img";
    const std::string content = random_text(1024 * 1024 + 7, 24);
    write_file(vault.drop() / "cut.bin", content);
    // The child is the first in this process to use a keyring, its own.
    auto answer = disk.run_mounted_at(mount_point.path(), [&]() -> std::string {
      const fs::path data = mount_point.path() / "data";
      fs::create_directories(data);
      const PrivateKeyring keyring(data);
      if (!keyring.running()) return "no keyring";
      if (!run_cut_at(vault.root(), disk, cut, copy)) return "never reached";
      // The keyring's file as the daemon wrote it, holding the key, against what the disk
      // held.
      const fs::path keyring_file = fs::path("data") / "keyrings" / "login.keyring";
      const std::string written = read_file(mount_point.path() / keyring_file);
      const auto on_disk = read_after_power_cut(copy, keyring_file);
      if (!on_disk) return "no keyring file on the disk";
      return *on_disk == written ? "the key is on the disk" : "an older keyring file on the disk";
    });
    if (auto why = why_not_run(answer)) GTEST_SKIP() << *why;
    EXPECT_EQ(*answer, "the key is on the disk");
    EXPECT_EQ(names_in(vault.drop()), std::vector<std::string>{});
  }
}

TEST_F(DropWorker, WithoutAVaultFolderThePlaintextStaysAndTheKeyringIsUntouched) {
  const std::string name = fresh_name("a", ".txt");
  fs::remove_all(vault_.vault());
  write_file(vault_.drop() / name, "plaintext");

  RunningWorker worker(vault_.root());
  EXPECT_TRUE(poll_until([&] { return worker.lines().size() >= 2; }));
  worker.stop();

  EXPECT_EQ(read_file(vault_.drop() / name), "plaintext");
  EXPECT_FALSE(fs::exists(vault_.vault()));
  EXPECT_EQ(services::keystore_get(services::vault_key_account(name + ".lumra")).value(),
            std::nullopt);
  for (const std::string& line : worker.lines()) {
    EXPECT_EQ(line, "failed to write " + name +
                        ".lumra: failed to create temp vault file: No such file or directory (os "
                        "error 2)");
  }
}

TEST_F(DropWorker, WithoutAKeyringThePlaintextStaysAndNothingIsWritten) {
  const BareSessionBus bare;
  ASSERT_TRUE(bare.running());
  write_file(vault_.drop() / "a.txt", "plaintext");
  auto lines = with_session_bus(bare.address(), [&] {
    RunningWorker worker(vault_.root());
    worker.let_scans_pass(8);
    worker.stop();
    std::string joined;
    for (const std::string& line : worker.lines()) joined += line + "\n";
    return joined;
  });
  if (!lines) GTEST_SKIP() << lines.error();

  EXPECT_EQ(read_file(vault_.drop() / "a.txt"), "plaintext");
  EXPECT_EQ(names_in(vault_.vault()), std::vector<std::string>{});
  // Once per attempt, while the file stays unchanged.
  const std::string refusal =
      "OS keyring unavailable; refused to encrypt a.txt without secure key storage: Platform "
      "secure storage failure: The name org.freedesktop.secrets was not provided by any "
      ".service files\n";
  ASSERT_FALSE(lines->empty());
  for (std::size_t at = 0; at < lines->size(); at += refusal.size()) {
    EXPECT_EQ(lines->substr(at, refusal.size()), refusal);
  }
}

TEST_F(DropWorker, AStopWakesItFromItsPauseAtOnce) {
  RunningWorker worker(vault_.root(), std::chrono::minutes(10));
  std::this_thread::sleep_for(milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  worker.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

// The hidden names of an erasure that the tests below leave cut short.
constexpr std::string_view kHiddenPlaintext = ".lumra-erase-0123456789abcdef";
const std::string kHiddenRecord = std::string(kHiddenPlaintext) + ".record";

// Runs the worker's start on `root` and stops it before its first scan; gives its lines.
std::vector<std::string> start_worker_once(const fs::path& root) {
  services::DropWorkerStop stop;
  stop.request();
  std::vector<std::string> lines;
  services::DropWorkerOptions options;
  options.log = [&](std::string_view line) { lines.emplace_back(line); };
  services::run_drop_folder_watcher(root, stop, options);
  return lines;
}

// The forms of an erasure record.
enum class RecordForm {
  Current,
  // As the last release wrote it, before it wrote zeros over the plaintext, which it never
  // marked: "lumra-erase 2" and the four fields, each ended by a NUL.
  LastRelease,
  // As the first version wrote it, without the hash.
  First,
};

// The record of an erasure of `content`, dropped as `name` and sealed as `vault_name`, in
// `form`; telling that the overwrite had begun with `overwrite_begun` (current form only).
std::string record_of(const std::string& name, const std::string& vault_name,
                      const std::string& content, RecordForm form = RecordForm::Current,
                      bool overwrite_begun = false) {
  const std::string hash = core::sha256_hex(std::string_view(content));
  const std::string size = std::to_string(content.size());
  const auto stored = [](std::vector<std::string> fields) {
    std::string text;
    for (const std::string& field : fields) text += field + '\0';
    return text;
  };
  switch (form) {
    case RecordForm::Current:
      return services::erasure_record_text(
          {name, vault_name, content.size(), hash, overwrite_begun});
    case RecordForm::LastRelease:
      return stored({"lumra-erase 2", name, vault_name, size, hash});
    case RecordForm::First:
      return stored({"lumra-erase 1", name, vault_name, size});
  }
  return {};
}

TEST_F(DropWorker, AtStartItFinishesAnInterruptedErasureOnlyWhenTheVaultFileHoldsThePlaintext) {
  const std::string content = random_text(200 * 1024, 9);
  const std::string half_zeroed = std::string(100 * 1024, '\0') + content.substr(100 * 1024);
  const std::string edited = content.substr(0, 100 * 1024) + random_text(100 * 1024, 10);
  enum class Left { Nothing, Original, Damaged };
  const struct {
    std::string name;
    bool vault_file;                    // the vault file is there
    bool its_key;                       // with its own key in the keyring, else another file's
    std::optional<std::string> hidden;  // the hidden plaintext, if any
    bool name_taken;                    // another file has taken the plaintext's name meanwhile
    Left left;                          // what the plaintext's name holds after the start
    std::string line;  // with the plaintext's name in place of "{}", the hidden one of "{h}"
    RecordForm form = RecordForm::Current;  // of the record
    bool overwrite_begun = false;       // the record tells that the overwrite had begun
    bool withdrawn = false;             // the vault file goes, with its key
  } cases[] = {
      {"vault file opens", true, true, content, false, Left::Nothing, ""},
      {"killed while overwriting", true, true, half_zeroed, false, Left::Nothing, "",
       RecordForm::Current, true},
      // Zeros another program wrote over the file while it waited hidden: an edit, which
      // the overwrite's reading must not take for what an overwrite left. It stays beside
      // the vault file, which opens to the version before.
      {"zeros written while it waited", true, true, half_zeroed, false, Left::Original,
       "{} changed while it waited hidden as {h} to be erased, before any of it was "
       "overwritten; restored in DropToEncrypt as {} beside {}.lumra, which keeps the version "
       "sealed before"},
      {"zeros written once the overwrite had begun", true, true,
       content.substr(0, 100 * 1024) + std::string(100 * 1024, '\0'), false, Left::Nothing, "",
       RecordForm::Current, true},
      // A power cut before the plaintext's bytes reached the disk: what is left is no
      // reason to withdraw a vault file that opens.
      {"left empty by a power cut", true, true, "", false, Left::Original,
       "{} changed while it waited hidden as {h} to be erased, before any of it was "
       "overwritten; restored in DropToEncrypt as {} beside {}.lumra, which keeps the version "
       "sealed before"},
      {"record alone", true, true, std::nullopt, false, Left::Nothing, ""},
      {"vault file gone", false, true, content, false, Left::Original,
       "erasing {} was interrupted and {}.lumra does not hold it; restored in DropToEncrypt as {}"},
      {"vault file gone, name taken", false, true, content, true, Left::Original,
       "erasing {} was interrupted and {}.lumra does not hold it; restored in DropToEncrypt as "
       "{1}"},
      {"key of another file", true, false, content, false, Left::Original,
       "erasing {} was interrupted and {}.lumra does not hold it; restored in DropToEncrypt as {}"},
      // The key was lost to a power cut after the overwriting began: what is left is no
      // original, and is never given back as one.
      {"key lost while overwriting", true, false, half_zeroed, false, Left::Damaged,
       "erasing {} was interrupted, {}.lumra does not open and what is left cannot be proven "
       "whole; kept as {}.lumra-damaged in DropToEncrypt, not sealed",
       RecordForm::Current, true},
      {"key lost once overwritten", true, false, std::string(content.size(), '\0'), false,
       Left::Damaged,
       "erasing {} was interrupted, {}.lumra does not open and what is left cannot be proven "
       "whole; kept as {}.lumra-damaged in DropToEncrypt, not sealed",
       RecordForm::Current, true},
      // Nothing was overwritten yet: what is left is the user's, whatever became of the key.
      {"key lost, edited before the overwrite", true, false, edited, false, Left::Original,
       "{} changed while it waited hidden as {h} to be erased, before any of it was "
       "overwritten; restored in DropToEncrypt as {}"},
      // Changed through a descriptor opened before it went aside: a newer version, not
      // what the overwriting left.
      {"edited after it went aside", true, true, edited, false, Left::Original,
       "{} changed while it waited hidden as {h} to be erased, before any of it was "
       "overwritten; restored in DropToEncrypt as {} beside {}.lumra, which keeps the version "
       "sealed before"},
      {"edited once the overwrite had begun", true, true, edited, false, Left::Original,
       "erasing {} was interrupted and it changed since it was sealed as {}.lumra; restored in "
       "DropToEncrypt as {}",
       RecordForm::Current, true},
      // The last release wrote zeros right after the move aside without a mark: a leftover
      // of zeros and the original's bytes is what its overwrite left.
      {"last release, vault file opens", true, true, content, false, Left::Nothing, "",
       RecordForm::LastRelease},
      {"last release, killed while overwriting", true, true, half_zeroed, false, Left::Nothing,
       "", RecordForm::LastRelease},
      {"last release, killed once overwritten", true, true, std::string(content.size(), '\0'),
       false, Left::Nothing, "", RecordForm::LastRelease},
      {"last release, edited", true, true, edited, false, Left::Original,
       "erasing {} was interrupted and it changed since it was sealed as {}.lumra; restored in "
       "DropToEncrypt as {}",
       RecordForm::LastRelease},
      {"last release, left empty by a power cut", true, true, "", false, Left::Original,
       "erasing {} was interrupted and it changed since it was sealed as {}.lumra; restored in "
       "DropToEncrypt as {}",
       RecordForm::LastRelease},
      // A record of the first version: the vault file's own hash proves the plaintext.
      {"first version, vault file opens", true, true, content, false, Left::Nothing, "",
       RecordForm::First},
      {"first version, killed while overwriting", true, true, half_zeroed, false, Left::Nothing, "",
       RecordForm::First},
      {"first version, key lost", true, false, content, false, Left::Damaged,
       "erasing {} was interrupted, {}.lumra does not open and what is left cannot be proven "
       "whole; kept as {}.lumra-damaged in DropToEncrypt, not sealed",
       RecordForm::First},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempVault vault;
    const std::string name = fresh_name("cut", ".txt");
    const std::string vault_name = name + ".lumra";
    const SealedSample sealed = seal_sample(content, name);
    if (test.vault_file) write_file(vault.vault() / vault_name, sealed.bytes);
    const std::string key = test.its_key ? sealed.key_text : seal_sample("other", name).key_text;
    ASSERT_TRUE(services::keystore_set(services::vault_key_account(vault_name), key).has_value());
    write_file(vault.drop() / kHiddenRecord,
               record_of(name, vault_name, content, test.form, test.overwrite_begun));
    if (test.hidden) write_file(vault.drop() / kHiddenPlaintext, *test.hidden);
    if (test.name_taken) write_file(vault.drop() / name, "a newer file");

    const std::vector<std::string> lines = start_worker_once(vault.root());

    const std::string numbered = services::numbered_name(services::split_name(name), 1);
    const std::string restored = test.name_taken ? numbered : name;
    const std::string damaged = name + ".lumra-damaged";
    std::vector<std::string> left;
    if (test.name_taken) left.push_back(name);
    if (test.left == Left::Original) left.push_back(restored);
    if (test.left == Left::Damaged) left.push_back(damaged);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(vault.drop()), left);
    EXPECT_EQ(vault_files_in(vault.vault()), test.vault_file && !test.withdrawn
                                                 ? std::vector<std::string>{vault_name}
                                                 : std::vector<std::string>{});
    if (test.withdrawn) {
      EXPECT_EQ(services::keystore_get(services::vault_key_account(vault_name)).value(),
                std::nullopt);
    }
    if (test.left == Left::Original) {
      EXPECT_EQ(read_file(vault.drop() / restored), *test.hidden);
    }
    if (test.left == Left::Damaged) {
      EXPECT_EQ(read_file(vault.drop() / damaged), *test.hidden);
      // The worker never seals it.
      RunningWorker worker(vault.root(), milliseconds(20));
      worker.let_scans_pass(6);
      worker.stop();
      EXPECT_EQ(names_in(vault.drop()), left);
      EXPECT_EQ(vault_files_in(vault.vault()), std::vector<std::string>{vault_name});
    }
    std::string line = test.line;
    for (std::size_t at; (at = line.find("{1}")) != std::string::npos;)
      line.replace(at, 3, numbered);
    for (std::size_t at; (at = line.find("{h}")) != std::string::npos;)
      line.replace(at, 3, kHiddenPlaintext);
    for (std::size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, name);
    EXPECT_EQ(lines, line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
    if (test.name_taken) {
      EXPECT_EQ(read_file(vault.drop() / name), "a newer file");
    }
  }
}

TEST_F(DropWorker, AtStartAVaultFileWhoseFrameDoesNotOpenIsWithdrawnAndThePlaintextGivenBack) {
  // Its headers open with the key, but a frame's last byte never reached the disk as
  // written: only reading the whole file back tells, and then nothing is erased.
  const std::string content = random_text(64 * 1024, 13);
  const std::string name = fresh_name("torn", ".bin");
  const std::string vault_name = name + ".lumra";
  SealedSample sealed = seal_sample(content, name);
  sealed.bytes.back() = static_cast<char>(sealed.bytes.back() ^ 1);
  write_file(vault_.vault() / vault_name, sealed.bytes);
  ASSERT_TRUE(
      services::keystore_set(services::vault_key_account(vault_name), sealed.key_text).has_value());
  write_file(vault_.drop() / kHiddenRecord, record_of(name, vault_name, content));
  write_file(vault_.drop() / kHiddenPlaintext, content);

  const std::vector<std::string> lines = start_worker_once(vault_.root());

  EXPECT_EQ(names_in(vault_.drop()), std::vector<std::string>{name});
  EXPECT_TRUE(read_file(vault_.drop() / name) == content);
  EXPECT_EQ(vault_files_in(vault_.vault()), std::vector<std::string>{});
  EXPECT_EQ(services::keystore_get(services::vault_key_account(vault_name)).value(), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines.front(), ::testing::StartsWith("erasing " + name + " was interrupted and " +
                                                   vault_name + ", read back from the disk, does "
                                                   "not open to it: "));
  EXPECT_THAT(lines.front(), ::testing::EndsWith("; restored in DropToEncrypt as " + name + "; " +
                                                 vault_name + " was withdrawn"));
}

TEST_F(DropWorker, AtStartAPlaintextWhoseRecordNamesItsVaultFileIsErasedFromItNotSealedTwice) {
  // A crash after the vault file got its name, before the plaintext went aside.
  const std::string content = random_text(300 * 1024, 12);
  const struct {
    std::string name;
    bool vault_file;
    std::string visible;  // what the plaintext's name holds at the start
    bool erased;
  } cases[] = {
      {"vault file named", true, content, true},
      {"vault file never named", false, content, false},
      {"changed since", true, content.substr(1) + "x", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempVault vault;
    const std::string name = fresh_name("named", ".bin");
    const std::string vault_name = name + ".lumra";
    remove_afterwards(services::vault_key_account(numbered_vault_name(name, 1)));
    const SealedSample sealed = seal_sample(content, name);
    if (test.vault_file) write_file(vault.vault() / vault_name, sealed.bytes);
    ASSERT_TRUE(services::keystore_set(services::vault_key_account(vault_name), sealed.key_text)
                    .has_value());
    write_file(vault.drop() / kHiddenRecord, record_of(name, vault_name, content));
    write_file(vault.drop() / name, test.visible);

    RunningWorker worker(vault.root(), milliseconds(20));
    if (test.erased) {
      worker.let_scans_pass(6);
    } else {
      EXPECT_TRUE(poll_until([&] { return names_in(vault.drop()).empty(); }));
    }
    worker.stop();

    EXPECT_EQ(names_in(vault.drop()), std::vector<std::string>{});
    const std::vector<std::string> vault_files = vault_files_in(vault.vault());
    if (test.erased) {
      EXPECT_EQ(vault_files, std::vector<std::string>{vault_name});
    } else {
      // The plaintext is sealed as any other file.
      EXPECT_TRUE(
          std::any_of(vault_files.begin(), vault_files.end(), [&](const std::string& entry) {
            return open_with_stored_key(vault.vault(), entry) == test.visible;
          }));
    }
    EXPECT_EQ(worker.lines(), std::vector<std::string>{});
  }
}

TEST_F(DropWorker, AnInterruptedErasureWaitsWhileTheKeyringCannotBeAsked) {
  const BareSessionBus bare;
  ASSERT_TRUE(bare.running());
  const std::string content = "the plaintext";
  const std::string name = fresh_name("waiting", ".txt");
  const std::string vault_name = name + ".lumra";
  write_file(vault_.drop() / kHiddenRecord, record_of(name, vault_name, content));
  write_file(vault_.drop() / kHiddenPlaintext, content);
  // No keyring client runs in this process before the fork.
  auto lines = with_session_bus(bare.address(), [&] {
    std::string joined;
    for (const std::string& line : start_worker_once(vault_.root())) joined += line + "\n";
    return joined;
  });
  if (!lines) GTEST_SKIP() << lines.error();
  EXPECT_EQ(*lines, "OS keyring unavailable; " + name + " stays hidden as " +
                        std::string(kHiddenPlaintext) + " until " + vault_name +
                        " can be checked: Platform secure storage failure: The name "
                        "org.freedesktop.secrets was not provided by any .service files\n");
  EXPECT_EQ(read_file(vault_.drop() / kHiddenPlaintext), content);

  // With the keyring back, the next start finishes the erasure.
  const SealedSample sealed = seal_sample(content, name);
  write_file(vault_.vault() / vault_name, sealed.bytes);
  ASSERT_TRUE(
      services::keystore_set(services::vault_key_account(vault_name), sealed.key_text).has_value());
  EXPECT_EQ(start_worker_once(vault_.root()), std::vector<std::string>{});
  EXPECT_EQ(names_in(vault_.drop()), std::vector<std::string>{});
}

TEST(DropWorkerPowerCut, ACutOnceThePlaintextWentAsideLosesNothingWithTheKeyringOnItsOwnDisk) {
  // A file copied into DropToEncrypt is sealed within seconds, while its bytes may still be
  // only in memory; the keyring's sync reaches its own disk alone. The vault's disk is
  // copied the moment the plaintext went aside, and the moment its record tells that the
  // overwrite begins, as a power cut there would leave it, and the next start runs on that
  // copy.
  for (const services::SealStep cut :
       {services::SealStep::MovedAside, services::SealStep::OverwriteBegun}) {
    SCOPED_TRACE(static_cast<int>(cut));
    const Ext4Image keyring_disk;
    const Ext4Image vault_disk;
    TempDir keyring_mount;
    TempDir vault_mount;
    TempDir copies;
    const fs::path copy = copies.path() / "cut.img";
    const std::string content = random_text(5 * 1024 * 1024 + 3, 26);
    // The child is the first in this process to use a keyring, its own.
    auto answer = keyring_disk.run_mounted_at(keyring_mount.path(), [&]() -> std::string {
      if (!vault_disk.mount_in_this_namespace(vault_mount.path())) return "no vault disk";
      const fs::path root = vault_mount.path() / "Lumra";
      if (!services::ensure_vault_layout(root)) return "no layout";
      ::sync();
      write_file(root / services::kDropFolder / "cut.bin", content);
      const fs::path data = keyring_mount.path() / "data";
      fs::create_directories(data);
      const PrivateKeyring keyring(data);
      if (!keyring.running()) return "no keyring";
      if (!run_cut_at(root, vault_disk, cut, copy)) return "never reached";
      auto after = run_after_power_cut(copy, [&](const fs::path& restarted) {
        std::string report;
        for (const std::string& line : start_worker_once(restarted / "Lumra")) {
          report += line + "; ";
        }
        return report + vault_report(restarted / "Lumra", content);
      });
      return after.value_or("the copy does not mount");
    });
    if (auto why = why_not_run(answer)) GTEST_SKIP() << *why;
    EXPECT_EQ(*answer, "cut.bin.lumra opens; ");
  }
}

TEST(ErasureRecord, HoldsTheTwoNamesTheSizeAndTheHashAndRefusesAnythingElse) {
  const std::string hash(64, 'a');
  const services::ErasureRecord record{"caf\u00e9 notes.txt", "caf\u00e9 notes.txt.lumra", 1234,
                                       hash};
  const std::string text = services::erasure_record_text(record);
  const std::string nul(1, '\0');
  EXPECT_EQ(text, "lumra-erase 3" + nul + "caf\u00e9 notes.txt" + nul +
                      "caf\u00e9 notes.txt.lumra" + nul + "1234" + nul + hash + nul);
  EXPECT_EQ(services::parse_erasure_record(text).value(), record);
  // Once zeros are about to be written over the plaintext, the record says so.
  services::ErasureRecord begun = record;
  begun.overwrite_begun = true;
  EXPECT_EQ(services::erasure_record_text(begun), text + "overwrite begun" + nul);
  EXPECT_EQ(services::parse_erasure_record(text + "overwrite begun" + nul).value(), begun);

  const auto with = [](std::vector<std::string> fields) {
    std::string joined;
    for (const std::string& field : fields) joined += field + '\0';
    return joined;
  };
  // The last release's records never marked the overwrite: it may have begun whatever they
  // say. The first version's had no hash either.
  const services::ErasureRecord unmarked{"doc.txt", "doc.txt.lumra", 7, hash, false, false};
  using namespace std::string_literals;
  const std::string last_release = "lumra-erase 2\0doc.txt\0doc.txt.lumra\0" "7\0"s + hash + nul;
  EXPECT_EQ(services::parse_erasure_record(last_release).value(), unmarked);
  EXPECT_TRUE(services::parse_erasure_record(last_release)->overwrite_may_have_begun());
  EXPECT_FALSE(record.overwrite_may_have_begun());
  EXPECT_EQ(
      services::parse_erasure_record(with({"lumra-erase 1", "a.txt", "a.txt.lumra", "7"})).value(),
      (services::ErasureRecord{"a.txt", "a.txt.lumra", 7, "", false, false}));

  const std::vector<std::string> refused = {
      "",
      text.substr(0, text.size() - 1),
      text + "x",
      with({"lumra-erase 4", "a.txt", "a.txt.lumra", "1", hash}),
      with({"lumra-erase 3", "a.txt", "a.txt.lumra", "1"}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "1"}),
      with({"lumra-erase 1", "a.txt", "a.txt.lumra", "1", hash}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "1", std::string(63, 'a')}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "1", std::string(64, 'A')}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "1", std::string(63, 'a') + "g"}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "1", ""}),
      with({"lumra-erase 2", ".hidden", "a.lumra", "1", hash}),
      with({"lumra-erase 2", "a/b.txt", "a.lumra", "1", hash}),
      with({"lumra-erase 2", "", "a.lumra", "1", hash}),
      with({"lumra-erase 2", "\xff.txt", "a.lumra", "1", hash}),
      with({"lumra-erase 2", "a.txt", "../a.lumra", "1", hash}),
      with({"lumra-erase 2", "a.txt", "a.txt", "1", hash}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "-1", hash}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "+1", hash}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "18446744073709551616", hash}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "", hash}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "1", hash, "extra"}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "1", hash, "overwrite begun", "extra"}),
      with({"lumra-erase 2", "a.txt", "a.txt.lumra", "1", "", "overwrite begun"}),
      with({"lumra-erase 1", "a.txt", "a.txt.lumra", "1", "overwrite begun"}),
  };
  for (const std::string& bad : refused) {
    auto parsed = services::parse_erasure_record(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error(), "invalid erasure record");
  }
}

// Where a run of the worker in a child process is killed with SIGKILL: at a step of the
// sealing, or after a delay; neither: not at all.
struct KillPoint {
  std::optional<services::SealStep> step;
  int occurrence = 1;  // of the step: the n-th chunk written
  milliseconds delay{0};
  // The kill comes once the overwriting began: the plaintext is found half zeroed.
  bool in_overwrite = false;
};

// Arms a timer that sends SIGKILL to this process after `delay`.
void kill_self_after(milliseconds delay) {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGKILL;
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) ::_exit(3);
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000);
  when.it_value.tv_nsec = static_cast<long>((delay.count() % 1000) * 1000000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  if (::timer_settime(timer, 0, &when, nullptr) != 0) ::_exit(3);
}

struct KillRun {
  TempVault vault;
  std::string name;
  std::string content;
};

// Runs the worker on `run`'s vault in a forked child until a plaintext is erased or
// `point` kills it; `restart`: as the next start of the program, which finishes what a
// kill left and seals a plaintext left under its name, and is never killed. The child's
// output is the time of each step after the start, in milliseconds, separated by spaces.
ForkedChild run_worker_in_child(const KillRun& run, const KillPoint& point, bool restart = false) {
  using Step = services::SealStep;
  // Nothing in this process touches the keyring before every child has run, so each
  // fork happens with a single thread.
  auto child = run_in_forked_child([&] {
    const auto started = std::chrono::steady_clock::now();
    // A restart that hangs ends the child rather than the test.
    if (restart) kill_self_after(std::chrono::seconds(30));
    if (point.delay.count() > 0) kill_self_after(point.delay);
    services::DropWorkerStop stop;
    // The restart's work is done once DropToEncrypt is empty: the start may finish an
    // erasure from its record, which takes no step of a sealing.
    std::thread emptied;
    if (restart) {
      emptied = std::thread([&] {
        while (!names_in(run.vault.drop()).empty()) {
          if (stop.wait_for_request(milliseconds(10))) return;
        }
        stop.request();
      });
    }
    std::string times;
    services::DropWorkerOptions options;
    options.scan_interval = milliseconds(10);
    options.log = [](std::string_view) {};
    int occurrences = 0;
    options.after_step = [&](Step step) {
      if (point.step == step && ++occurrences == point.occurrence) ::raise(SIGKILL);
      const auto elapsed = std::chrono::steady_clock::now() - started;
      times += std::to_string(std::chrono::duration_cast<milliseconds>(elapsed).count()) + " ";
      if (step == Step::Erased) stop.request();
    };
    services::run_drop_folder_watcher(run.vault.root(), stop, options);
    stop.request();
    if (emptied.joinable()) emptied.join();
    return times;
  });
  EXPECT_TRUE(child.has_value()) << child.error();
  return child.value_or(ForkedChild{});
}

// Zeros the first half of the one file in DropToEncrypt that holds the plaintext, under
// whatever name: what a kill in the middle of overwriting it leaves.
void zero_first_half(const KillRun& run) {
  int found = 0;
  for (const std::string& entry : names_in(run.vault.drop())) {
    const fs::path path = run.vault.drop() / entry;
    if (read_file(path) != run.content) continue;
    ++found;
    edit_in_place(path, 0, std::string(run.content.size() / 2, '\0'), false);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(DropWorker, AKilledWorkerLeavesAfterItsRestartOnlyVaultFilesThatOpen) {
  using Step = services::SealStep;
  std::vector<std::unique_ptr<KillRun>> runs;
  const auto next_run = [&] {
    auto run = std::make_unique<KillRun>();
    run->name = fresh_name("dropped", ".bin");
    run->content = random_text(3 * 1024 * 1024 + 1000, runs.size());
    remove_afterwards(services::vault_key_account(numbered_vault_name(run->name, 1)));
    write_file(run->vault.drop() / run->name, run->content);
    runs.push_back(std::move(run));
    return runs.back().get();
  };

  // A run to the end gives the times of the steps, between which the timed kills land.
  std::istringstream times(run_worker_in_child(*next_run(), {}).output);
  std::vector<long> step_times;
  for (long time = 0; times >> time;) step_times.push_back(time);
  // Four chunks, then the steps after the sealing.
  ASSERT_EQ(step_times.size(), 4u + 12u);

  std::vector<KillPoint> points;
  for (int chunk = 1; chunk <= 4; ++chunk) points.push_back({Step::ChunkWritten, chunk, {}});
  for (const Step step : {Step::Sealed, Step::KeyStored, Step::KeyVerified, Step::Recorded,
                          Step::KeyDurable, Step::Committed, Step::VaultSynced,
                          Step::VaultVerified, Step::MovedAside, Step::OverwriteBegun,
                          Step::Overwritten, Step::Erased}) {
    points.push_back({step, 1, {}});
  }
  points.push_back({Step::OverwriteBegun, 1, {}, true});
  // Timed kills land inside the steps too: in the middle of a write, of a keyring call,
  // of overwriting the plaintext. Runs vary in speed, so they spread well past the end.
  constexpr int kTimedKills = 14;
  const double from = 0.5 * static_cast<double>(step_times.front());
  const double to = 2.0 * static_cast<double>(step_times.back()) + 1;
  for (int kill = 0; kill < kTimedKills; ++kill) {
    const double at = from + (to - from) * kill / (kTimedKills - 1);
    points.push_back({std::nullopt, 1, milliseconds(static_cast<long>(at) + 1)});
  }
  int killed = 0;
  for (const KillPoint& point : points) {
    const KillRun& run = *next_run();
    const ForkedChild child = run_worker_in_child(run, point);
    if (WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) ++killed;
    if (point.in_overwrite) zero_first_half(run);
  }
  // The steps' kills all hit; of the timed ones, some come after the sealing finished.
  EXPECT_GE(killed, 16);
  for (const auto& run : runs) {
    const ForkedChild child = run_worker_in_child(*run, {}, true);
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << run->name;
  }

  for (const auto& run : runs) {
    SCOPED_TRACE(run->name);
    // No plaintext is left, whole or cut, and nothing hidden; the one vault file opens with
    // its stored key to the original, so it holds no plaintext half overwritten, and a
    // kill after its naming never made a second one.
    EXPECT_EQ(names_in(run->vault.drop()), std::vector<std::string>{});
    const std::vector<std::string> vault_files = vault_files_in(run->vault.vault());
    EXPECT_EQ(vault_files.size(), 1u);
    for (const std::string& entry : vault_files) {
      EXPECT_TRUE(open_with_stored_key(run->vault.vault(), entry) == run->content) << entry;
    }
  }
}

}  // namespace
}  // namespace lumra::testing_support
