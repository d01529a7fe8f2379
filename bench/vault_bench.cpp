// The drop-folder worker end to end on a 256 MiB drop, against cp + sync of the same file.
//
// Every round the file is put into a fresh vault's DropToEncrypt and a fresh child
// process (this program again) runs the worker on it: detection (with a 10 ms pause in
// place of the program's 2 seconds, which is a waiting policy and no work), sealing into
// Vault, the keyring write and read-back, the syncs and the removal of the plaintext. The
// child reports its time from the worker's start to the erased plaintext, of which the
// second pass that reads the vault file back from the disk and opens it before the
// erasure, its resident memory when idle (keyring connection made) and its peak. Then cp copies the same file
// and sync flushes the copy; the two alternate, so both see the same machine. Run it in a
// throwaway desktop session (scripts/bench vault): the worker stores its keys in the
// keyring, and this program removes them again. Figures never fail the run.
//
//   vault_bench --dir DIR                     the whole comparison, files under DIR
//   vault_bench --child ROOT                  one worker run (the child's side)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/container/constants.h"
#include "services/keystore/keystore.h"
#include "services/vault/drop_worker.h"
#include "services/vault/layout.h"
#include "services/vault/names.h"
#include "support/content.h"
#include "transfer_bench_support.h"

namespace lumra::bench {
namespace {

namespace fs = std::filesystem;
using testing_support::Content;

constexpr int kRounds = 3;
constexpr std::size_t kDropMiB = 256;

// The child: one worker run on ROOT until its first plaintext is erased; prints
// "{idle KiB} {peak KiB} {seconds} {seconds of reading the vault file back}".
int run_child(const fs::path& root) {
  // The keyring connection is part of an idle worker.
  (void)services::keystore_get("vault-bench-warm-up");
  const long idle = status_kib("VmRSS");
  reset_peak_memory();
  const auto started = Clock::now();
  services::DropWorkerOptions options;
  options.scan_interval = std::chrono::milliseconds(10);
  options.log = [](std::string_view line) {
    std::fprintf(stderr, "vault_bench: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  Clock::time_point read_back_started = started;
  double read_back = 0;
  options.after_step = [&](services::SealStep step) {
    if (step == services::SealStep::VaultSynced) read_back_started = Clock::now();
    if (step == services::SealStep::VaultVerified) {
      read_back = std::chrono::duration<double>(Clock::now() - read_back_started).count();
    }
    if (step != services::SealStep::Erased) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%ld %ld %.4f %.4f\n", idle, status_kib("VmHWM"), seconds, read_back);
    std::fflush(stdout);
    ::_exit(0);
  };
  services::DropWorkerStop stop;
  services::run_drop_folder_watcher(root, stop, options);
  return 1;
}

struct ChildSample {
  long idle_kib = 0;
  long peak_kib = 0;
  double seconds = 0;
  double read_back_seconds = 0;
};

std::optional<ChildSample> run_worker(const std::string& self, const fs::path& root) {
  const auto out = testing_support::run_program({self, "--child", root.string()});
  if (!out) return std::nullopt;
  ChildSample sample;
  std::istringstream(*out) >> sample.idle_kib >> sample.peak_kib >> sample.seconds >>
      sample.read_back_seconds;
  return sample;
}

int run_comparison(const std::string& self, const fs::path& dir) {
  const char* throwaway = std::getenv("LUMRA_THROWAWAY_KEYRING");
  if (throwaway == nullptr || std::string_view(throwaway) != "1") {
    std::fprintf(stderr,
                 "vault_bench: run it through scripts/bench vault, in a throwaway keyring\n");
    return 2;
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("%-24s %11s %11s %11s %7s %11s %11s\n", "drop", "worker", "read back", "cp+sync",
              "ratio", "idle RSS", "peak-idle");
  std::vector<std::string> accounts;
  std::vector<double> peaks;
  for (const Content content : {Content::Random, Content::Compressible}) {
    const fs::path source = dir / (testing_support::content_name(content) + ".bin");
    write_bytes(source, testing_support::make_content(content, kDropMiB * core::kChunkSize,
                                                      core::kChunkSize));
    std::vector<double> ours;
    std::vector<double> read_backs;
    std::vector<double> theirs;
    ChildSample memory;
    for (int round = 0; round < kRounds; ++round) {
      const fs::path root = dir / ("vault-" + std::to_string(round)) / "Lumra";
      fs::remove_all(root.parent_path());
      if (!services::ensure_vault_layout(root)) return 1;
      const std::string name = "drop-" + std::to_string(::getpid()) + "-" +
                               testing_support::content_name(content) + "-" +
                               std::to_string(round) + ".bin";
      accounts.push_back(services::vault_key_account(name + ".lumra"));
      fs::copy_file(source, root / services::kDropFolder / name);
      const auto sample = run_worker(self, root);

      const fs::path copy = dir / "copy.bin";
      fs::remove(copy);
      const auto copied = time_program(
          {"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", source.string(), copy.string()});
      fs::remove(copy);
      fs::remove_all(root.parent_path());
      if (!sample || !copied) {
        std::fprintf(stderr, "vault_bench: a run failed (%s)\n", sample ? "cp" : "worker");
        return 1;
      }
      ours.push_back(sample->seconds);
      read_backs.push_back(sample->read_back_seconds);
      theirs.push_back(*copied);
      memory.idle_kib = std::max(memory.idle_kib, sample->idle_kib);
      memory.peak_kib = std::max(memory.peak_kib, sample->peak_kib - sample->idle_kib);
    }
    fs::remove(source);
    peaks.push_back(mib_of_kib(memory.peak_kib));
    const std::string label =
        std::to_string(kDropMiB) + " MiB " + testing_support::content_name(content);
    std::printf("%-24s %9.3f s %9.3f s %9.3f s %6.0f%% %7.1f MiB %7.1f MiB\n", label.c_str(),
                median(ours), median(read_backs), median(theirs), 100 * median(ours) / median(theirs),
                mib_of_kib(memory.idle_kib), mib_of_kib(memory.peak_kib));
  }
  for (const std::string& account : accounts) (void)services::keystore_delete(account);
  std::printf("\ntargets (medians of %d interleaved rounds; never a failure):\n", kRounds);
  std::printf("  worker peak memory < 48 MiB above idle:  %.1f MiB at most\n",
              *std::max_element(peaks.begin(), peaks.end()));
  std::printf("  \"read back\" is the part of the worker's time spent reading the vault file back\n"
              "  from the disk and opening it with the key from the keyring before the erasure\n");
  return 0;
}

}  // namespace
}  // namespace lumra::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--child") return lumra::bench::run_child(argv[2]);
  if (argc != 3 || std::string_view(argv[1]) != "--dir") {
    std::fprintf(stderr, "usage: vault_bench --dir DIR | --child ROOT\n");
    return 2;
  }
  // The children are this program again.
  return lumra::bench::run_comparison(std::filesystem::read_symlink("/proc/self/exe").string(),
                                      argv[2]);
}
