// Runs every benchmark of lumra_bench, then prints each container operation's throughput
// as a ratio of the crypto floor of the same bytes, and the memory figures.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using lumra::bench::kMiB;

// Keeps the median throughput of every benchmark while the console shows the runs.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  // Plain text: the output is meant for logs as much as for terminals.
  RateCollector() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates[run.run_name.function_name] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> rates;
};

void print_ratios(const RateCollector& collector) {
  for (const char* operation : {"encode", "decode_container", "push_frame"}) {
    for (const char* content : {"random", "compressible", "png_prefixed"}) {
      const auto measured = collector.rates.find(std::string("BM_") + operation + "/" + content);
      const auto floor = collector.rates.find(std::string("BM_crypto_floor/") + content);
      if (measured == collector.rates.end() || floor == collector.rates.end()) continue;
      std::printf("%s/floor ratio (%s): %.2fx (%s %.0f MiB/s, floor %.0f MiB/s)\n", operation,
                  content, measured->second / floor->second, operation, measured->second / kMiB,
                  floor->second / kMiB);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  print_ratios(collector);
  lumra::bench::print_encode_memory();
  lumra::bench::print_decode_memory();
  return 0;
}
