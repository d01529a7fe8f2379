#pragma once

// What the box-transfer benchmarks share: a process's own memory figures, the child that
// runs one transfer and reports them, and the summary arithmetic.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "services/transfer/event_sink.h"
#include "support/content.h"
#include "support/run_program.h"

namespace lumra::bench {

using Clock = std::chrono::steady_clock;

class NoEvents final : public services::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Starts a new peak of resident memory from what is resident now.
inline void reset_peak_memory() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

// One transfer in a child process, timed from outside; the child prints
// "{idle KiB} {peak KiB}".
struct Sample {
  double seconds = 0;
  long idle_kib = 0;
  long peak_kib = 0;
};

inline std::optional<Sample> run_sample(const std::vector<std::string>& command) {
  const auto started = Clock::now();
  const auto out = testing_support::run_program(command);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!out) return std::nullopt;
  Sample sample{seconds};
  std::istringstream(*out) >> sample.idle_kib >> sample.peak_kib;
  return sample;
}

// A command-line curl run, timed; none when it failed.
inline std::optional<double> time_program(const std::vector<std::string>& command) {
  const auto started = Clock::now();
  if (!testing_support::run_program(command)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

inline double mib_of_kib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A file of the comparison: its size and its kind of content.
struct TransferRow {
  std::size_t mib;
  testing_support::Content content;
};
inline constexpr TransferRow kTransferRows[] = {{64, testing_support::Content::Random},
                                                {64, testing_support::Content::Compressible},
                                                {256, testing_support::Content::Random},
                                                {256, testing_support::Content::Compressible}};

// The table both transfer benchmarks print: a line per row of kTransferRows, in that
// order, each from interleaved runs of the program's transfer and of curl, then the
// targets: random-data throughput against curl's for 64 and 256 MiB, and the peaks above
// idle, flat from 64 to 256 MiB.
class TransferTable {
 public:
  static constexpr int kRounds = 3;

  // Prints the header; `transfer` names the program's column ("upload").
  explicit TransferTable(std::string transfer) : transfer_(std::move(transfer)) {
    std::printf("%-20s %11s %11s %7s %11s %11s\n", "file", transfer_.c_str(), "curl", "ratio",
                "idle RSS", "peak-idle");
  }

  // kRounds of one program run (a child process) then one curl run, and the row's line.
  // False, said on standard error, when a run failed.
  bool measure(const TransferRow& row, const std::function<std::optional<Sample>()>& ours,
               const std::function<std::optional<double>()>& curl) {
    std::vector<double> our_speeds;
    std::vector<double> curl_speeds;
    Sample memory;
    for (int round = 0; round < kRounds; ++round) {
      const auto sample = ours();
      const auto curl_seconds = curl();
      if (!sample || !curl_seconds) {
        std::fprintf(stderr, "%s_bench: a run failed (%s)\n", transfer_.c_str(),
                     sample ? "curl" : transfer_.c_str());
        return false;
      }
      our_speeds.push_back(static_cast<double>(row.mib) / sample->seconds);
      curl_speeds.push_back(static_cast<double>(row.mib) / *curl_seconds);
      memory.idle_kib = std::max(memory.idle_kib, sample->idle_kib);
      memory.peak_kib = std::max(memory.peak_kib, sample->peak_kib - sample->idle_kib);
    }
    const double ratio = median(our_speeds) / median(curl_speeds);
    if (row.content == testing_support::Content::Random) random_ratios_.push_back(ratio);
    peaks_.push_back(mib_of_kib(memory.peak_kib));
    const std::string name =
        std::to_string(row.mib) + " MiB " + testing_support::content_name(row.content);
    std::printf("%-20s %5.0f MiB/s %5.0f MiB/s %6.0f%% %7.1f MiB %7.1f MiB\n", name.c_str(),
                median(our_speeds), median(curl_speeds), 100 * ratio, mib_of_kib(memory.idle_kib),
                mib_of_kib(memory.peak_kib));
    return true;
  }

  // After every row of kTransferRows.
  void print_targets() const {
    std::printf("\ntargets (medians of %d interleaved rounds; never a failure):\n", kRounds);
    std::printf(
        "  random data at >= 70%% of curl's throughput:   %.0f%% and %.0f%% (64 and 256 MiB)\n",
        100 * random_ratios_[0], 100 * random_ratios_[1]);
    std::printf("  peak memory < 32 MiB above the idle process:  %.1f MiB at most\n",
                *std::max_element(peaks_.begin(), peaks_.end()));
    std::printf(
        "  flat from 64 to 256 MiB:                      %.1f -> %.1f MiB random, %.1f -> %.1f "
        "MiB compressible\n",
        peaks_[0], peaks_[2], peaks_[1], peaks_[3]);
  }

 private:
  std::string transfer_;
  std::vector<double> random_ratios_;
  std::vector<double> peaks_;
};

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lumra::bench
