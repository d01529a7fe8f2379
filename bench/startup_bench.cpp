// Start-up time and idle memory of the desktop program against the floor of a bare
// WebKitGTK window, both measured in the same run on the same display and session bus,
// their web processes sandboxed alike. Each repetition starts a probe process, times it
// from just before it is started to its page's first paint (startup_protocol.h), notes
// when the page's load committed and when it finished, and takes the memory of its whole
// process tree once it has been idle. The targets are ratios to the bare window; they are
// reported, never enforced.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lumra/core/result.h"
#include "startup_protocol.h"

extern char** environ;

namespace {

using lumra::Result;
using lumra::unexpected;
using lumra::bench::monotonic_ns;

constexpr int kRepetitions = 7;
constexpr double kMiB = 1024.0 * 1024.0;
// The program may cost at most this much more than the bare window, in time to its
// first paint and in idle memory alike.
constexpr double kTargetRatio = 1.10;
// A probe reports within seconds; one that has not by then is stuck.
constexpr std::int64_t kProbeDeadlineNs = 60'000'000'000;
constexpr std::int64_t kReapDeadlineNs = 10'000'000'000;

struct ProbeReport {
  double seconds_to_committed = 0;
  double seconds_to_painted = 0;
  double seconds_to_loaded = 0;
  double idle_pss_bytes = 0;
  int processes = 0;
};

// A started probe, in a process group of its own with the helpers it starts. Ending it
// ends the group and reaps the helpers this process adopted as their subreaper, so no
// run's leftovers weigh on the next.
class ProbeGroup {
 public:
  ProbeGroup(pid_t leader, int output) : leader_(leader), output_(output) {}
  ProbeGroup(const ProbeGroup&) = delete;
  ProbeGroup& operator=(const ProbeGroup&) = delete;
  ~ProbeGroup() {
    ::close(output_);
    ::kill(-leader_, SIGKILL);
    const std::int64_t give_up = monotonic_ns() + kReapDeadlineNs;
    while (monotonic_ns() < give_up) {
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped < 0 && errno != EINTR) return;  // no children left
      if (reaped == 0) ::usleep(10'000);
    }
  }

 private:
  pid_t leader_;
  int output_;
};

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e9;
}

// Reads the probe's lines until it has reported its idle memory, failed, or gone
// quiet for too long.
Result<ProbeReport, std::string> read_report(int output, std::int64_t started_ns) {
  const std::int64_t give_up = started_ns + kProbeDeadlineNs;
  std::optional<std::int64_t> committed_ns;
  std::optional<std::int64_t> loaded_ns;
  std::optional<std::int64_t> painted_ns;
  std::string pending;
  for (;;) {
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
         pending.erase(0, end + 1)) {
      std::istringstream fields(pending.substr(0, end));
      std::string word;
      fields >> word;
      if (auto* moment = word == lumra::bench::kCommittedLine ? &committed_ns
                         : word == lumra::bench::kLoadedLine  ? &loaded_ns
                         : word == lumra::bench::kPaintedLine ? &painted_ns
                                                              : nullptr) {
        std::int64_t at = 0;
        if (fields >> at) *moment = at;
      } else if (word == lumra::bench::kIdleLine && committed_ns && loaded_ns && painted_ns) {
        ProbeReport report;
        report.seconds_to_committed = seconds_between(started_ns, *committed_ns);
        report.seconds_to_painted = seconds_between(started_ns, *painted_ns);
        report.seconds_to_loaded = seconds_between(started_ns, *loaded_ns);
        if (fields >> report.idle_pss_bytes >> report.processes) return report;
      } else if (word == lumra::bench::kFailedLine) {
        std::string reason;
        std::getline(fields >> std::ws, reason);
        return unexpected("the page did not load: " + reason);
      }
    }
    const std::int64_t left_ns = give_up - monotonic_ns();
    if (left_ns <= 0) return unexpected(std::string("no report within the deadline"));
    pollfd ready{output, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left_ns / 1'000'000) + 1);
    if (polled < 0 && errno != EINTR)
      return unexpected(std::string("poll: ") + std::strerror(errno));
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::read(output, buffer, sizeof buffer);
    if (count == 0)
      return unexpected(std::string("the probe ended before reporting (its errors are above)"));
    if (count > 0) pending.append(buffer, static_cast<std::size_t>(count));
  }
}

Result<ProbeReport, std::string> run_probe(const char* path) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = 0;
  const std::int64_t started_ns = monotonic_ns();
  const int failed = ::posix_spawn(&pid, path, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (failed != 0) {
    ::close(ends[0]);
    return unexpected(std::string("cannot start ") + path + ": " + std::strerror(failed));
  }
  const ProbeGroup group(pid, ends[0]);
  return read_report(ends[0], started_ns);
}

void BM_start_up(benchmark::State& state, const char* probe) {
  for (auto _ : state) {
    const auto report = run_probe(probe);
    if (!report) {
      state.SkipWithError(report.error().c_str());
      break;
    }
    state.SetIterationTime(report->seconds_to_painted);
    state.counters["committed_s"] = report->seconds_to_committed;
    state.counters["loaded_s"] = report->seconds_to_loaded;
    state.counters["idle_pss"] = benchmark::Counter(
        report->idle_pss_bytes, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    state.counters["processes"] = report->processes;
  }
}

BENCHMARK_CAPTURE(BM_start_up, baseline, LUMRA_STARTUP_PROBE_BASELINE)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_start_up, program, LUMRA_STARTUP_PROBE_DESKTOP)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

struct Medians {
  double seconds_to_committed = 0;
  double seconds_to_painted = 0;
  double seconds_to_loaded = 0;
  double idle_pss_bytes = 0;
  double processes = 0;
};

// Keeps the medians of every probe while the console shows the runs.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  // Plain text: the output is meant for logs as much as for terminals.
  MedianCollector() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ran_any = true;
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.error_occurred)
        continue;
      const auto committed = run.counters.find("committed_s");
      const auto loaded = run.counters.find("loaded_s");
      const auto pss = run.counters.find("idle_pss");
      const auto processes = run.counters.find("processes");
      if (committed == run.counters.end() || loaded == run.counters.end() ||
          pss == run.counters.end() || processes == run.counters.end())
        continue;
      medians[run.run_name.function_name] = Medians{
          committed->second, run.real_accumulated_time / static_cast<double>(run.iterations),
          loaded->second, pss->second, processes->second};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool ran_any = false;
  std::map<std::string, Medians> medians;
};

void print_ratio(const char* what, double own, double floor, const char* unit, double scale,
                 bool targeted) {
  const double ratio = own / floor;
  std::printf("  %-30s %9.1f %-3s %9.1f %-3s %6.2fx", what, own / scale, unit, floor / scale, unit,
              ratio);
  if (targeted)
    std::printf("   at most %.2fx: %s", kTargetRatio, ratio <= kTargetRatio ? "met" : "NOT met");
  std::printf("\n");
}

void print_summary(const std::map<std::string, Medians>& medians) {
  const auto program = medians.find("BM_start_up/program");
  const auto baseline = medians.find("BM_start_up/baseline");
  if (program == medians.end() || baseline == medians.end()) {
    std::printf("\nNo summary: not every probe was measured (the errors are above).\n");
    return;
  }
  const Medians& own = program->second;
  const Medians& floor = baseline->second;
  std::printf(
      "\nMedians of %d runs each, in interleaved order: the desktop program against a bare "
      "WebKitGTK window\nwith the same web-process sandbox setting, started on the same display.\n",
      kRepetitions);
  std::printf("  %-30s %13s %13s %7s   target\n", "", "program", "baseline", "ratio");
  print_ratio("start page committed", own.seconds_to_committed, floor.seconds_to_committed, "ms",
              1e-3, false);
  print_ratio("start page first painted", own.seconds_to_painted, floor.seconds_to_painted, "ms",
              1e-3, true);
  print_ratio("start page load finished", own.seconds_to_loaded, floor.seconds_to_loaded, "ms",
              1e-3, false);
  print_ratio("idle memory, PSS of the tree", own.idle_pss_bytes, floor.idle_pss_bytes, "MiB", kMiB,
              true);
  std::printf("  %-30s %9.0f %13.0f\n", "processes in the tree", own.processes, floor.processes);
}

// The probes' WebKit data and the program's bootstrap cache go to a throwaway HOME,
// never the real one; it is kept for the whole run, so every run after the first starts
// with the warm data of a program that has run before.
class TemporaryHome {
 public:
  TemporaryHome() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "lumra-startup-bench-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      ::unsetenv(variable);
  }
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;
  ~TemporaryHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] bool made() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  // The two probes' runs alternate in random order, so a change in the machine's load
  // during the run weighs on both alike. A later flag on the command line still wins.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> arguments(argv, argv + argc);
  arguments.insert(arguments.begin() + 1, interleave);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  const TemporaryHome home;
  if (!home.made()) {
    std::fprintf(stderr, "startup_bench: cannot make a temporary HOME\n");
    return 1;
  }
  // A probe's helper processes outlive it for a moment; as their subreaper this process
  // can reap them before the next run starts.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  if (collector.ran_any) print_summary(collector.medians);
  return 0;
}
