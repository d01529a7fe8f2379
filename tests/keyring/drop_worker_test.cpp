// The drop-folder worker against the throwaway keyring of scripts/with-desktop-session
// and a vault in a temporary folder: what it seals, what it leaves alone, and that a
// plaintext is never lost, whatever stops the worker or the keyring.
#include "services/vault/drop_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bare_session_bus.h"
#include "support/content.h"
#include "support/folder_contents.h"
#include "support/forked_child.h"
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
  // Once per scan that found the file unchanged.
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

// Where a run of the worker in a child process is killed with SIGKILL: at a step of the
// sealing, or after a delay; neither: not at all.
struct KillPoint {
  std::optional<services::SealStep> step;
  int occurrence = 1;  // of the step: the n-th chunk written
  milliseconds delay{0};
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

// Runs the worker on `run`'s vault in a forked child until the plaintext is erased or
// `point` kills it. The child's output is the time of each step after the start, in
// milliseconds, separated by spaces.
ForkedChild run_worker_in_child(const KillRun& run, const KillPoint& point) {
  using Step = services::SealStep;
  // Nothing in this process touches the keyring before every child has run, so each
  // fork happens with a single thread.
  auto child = run_in_forked_child([&] {
    const auto started = std::chrono::steady_clock::now();
    if (point.delay.count() > 0) kill_self_after(point.delay);
    services::DropWorkerStop stop;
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
    return times;
  });
  EXPECT_TRUE(child.has_value()) << child.error();
  return child.value_or(ForkedChild{});
}

TEST_F(DropWorker, AKilledWorkerLeavesEitherTheOriginalOrAVaultFileThatOpens) {
  using Step = services::SealStep;
  std::vector<std::unique_ptr<KillRun>> runs;
  const auto next_run = [&] {
    auto run = std::make_unique<KillRun>();
    run->name = fresh_name("dropped", ".bin");
    run->content = random_text(3 * 1024 * 1024 + 1000, runs.size());
    write_file(run->vault.drop() / run->name, run->content);
    runs.push_back(std::move(run));
    return runs.back().get();
  };

  // A run to the end gives the times of the steps, between which the timed kills land.
  std::istringstream times(run_worker_in_child(*next_run(), {}).output);
  std::vector<long> step_times;
  for (long time = 0; times >> time;) step_times.push_back(time);
  // Four chunks, then the steps after the sealing.
  ASSERT_EQ(step_times.size(), 4u + 6u);

  std::vector<KillPoint> points;
  for (int chunk = 1; chunk <= 4; ++chunk) points.push_back({Step::ChunkWritten, chunk, {}});
  for (const Step step : {Step::Sealed, Step::KeyStored, Step::KeyVerified, Step::Committed,
                          Step::VaultSynced, Step::Erased}) {
    points.push_back({step, 1, {}});
  }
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
    const ForkedChild child = run_worker_in_child(*next_run(), point);
    if (WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL) ++killed;
  }
  // The steps' kills all hit; of the timed ones, some come after the sealing finished.
  EXPECT_GE(killed, 10);

  int sealed = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run->name);
    const fs::path original = run->vault.drop() / run->name;
    const bool intact = fs::exists(original) && read_file(original) == run->content;
    // Every vault file there is opens with its stored key to the original.
    std::vector<std::string> vault_files;
    for (const std::string& entry : names_in(run->vault.vault())) {
      if (!entry.starts_with('.')) vault_files.push_back(entry);
    }
    for (const std::string& entry : vault_files) {
      EXPECT_EQ(open_with_stored_key(run->vault.vault(), entry), run->content) << entry;
    }
    EXPECT_TRUE(intact || !vault_files.empty()) << "neither the original nor a vault file";
    if (!vault_files.empty()) ++sealed;
  }
  EXPECT_GE(sealed, 3);
}

}  // namespace
}  // namespace lumra::testing_support
