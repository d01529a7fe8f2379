#pragma once

// What the box-transfer benchmarks share: a process's own memory figures, the child that
// runs one transfer and reports them, and the summary arithmetic.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "services/transfer/event_sink.h"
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

// The targets both transfer benchmarks print under their table: random-data throughput
// against curl's for 64 and 256 MiB, and the peaks above idle in the order 64 MiB random,
// 64 MiB compressible, 256 MiB random, 256 MiB compressible.
inline void print_transfer_targets(int rounds, const std::vector<double>& random_ratios,
                                   const std::vector<double>& peaks) {
  std::printf("\ntargets (medians of %d interleaved rounds; never a failure):\n", rounds);
  std::printf(
      "  random data at >= 70%% of curl's throughput:   %.0f%% and %.0f%% (64 and 256 MiB)\n",
      100 * random_ratios[0], 100 * random_ratios[1]);
  std::printf("  peak memory < 32 MiB above the idle process:  %.1f MiB at most\n",
              *std::max_element(peaks.begin(), peaks.end()));
  std::printf(
      "  flat from 64 to 256 MiB:                      %.1f -> %.1f MiB random, %.1f -> %.1f MiB "
      "compressible\n",
      peaks[0], peaks[2], peaks[1], peaks[3]);
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lumra::bench
