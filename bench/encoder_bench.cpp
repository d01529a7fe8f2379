// encode_container over 64 MiB of random, compressible and PNG-prefixed data, next to the
// crypto floor of the same bytes (AES-256-GCM of every chunk, SHA-256 of every frame and of
// the plaintext), then the heap that build_container_bytes needs beyond its input.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/crypto/random.h"

// Heap accounting for the memory figures: every operator new of the program is counted.
namespace {

std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  heap_now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

using lumra::core::Bytes;
using lumra::core::kChunkSize;

constexpr std::size_t kInputBytes = 64 * kChunkSize;
constexpr double kMiB = 1024.0 * 1024.0;

enum class Content { Random, Compressible, PngPrefixed };

const Bytes& input(Content content) {
  static const std::map<Content, Bytes> inputs = [] {
    std::map<Content, Bytes> made;
    made[Content::Random] = lumra::core::random_bytes(kInputBytes);
    std::string text;
    for (std::size_t line = 0; text.size() < kInputBytes; ++line) {
      text += "2024-05-01T12:00:" + std::to_string(line % 60) + " request " + std::to_string(line) +
              " served from cache in " + std::to_string(line % 17) + " ms\n";
    }
    made[Content::Compressible] = Bytes(text.begin(), text.begin() + kInputBytes);
    // A PNG body is deflate data already: random bytes behind the signature.
    Bytes png = lumra::core::random_bytes(kInputBytes);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::copy(std::begin(signature), std::end(signature), png.begin());
    made[Content::PngPrefixed] = std::move(png);
    return made;
  }();
  return inputs.at(content);
}

void BM_encode(benchmark::State& state, Content content) {
  const Bytes& bytes = input(content);
  for (auto _ : state) {
    auto encoded = lumra::core::encode_container(bytes, "bench.bin");
    if (!encoded) state.SkipWithError(encoded.error().message().c_str());
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// The least any encoder of this format must do: seal each 1 MiB chunk, hash each sealed
// chunk and hash the plaintext, with every buffer reused and nothing else.
void BM_crypto_floor(benchmark::State& state, Content content) {
  const Bytes& bytes = input(content);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const std::unique_ptr<EVP_CIPHER_CTX, CtxFree> seal(EVP_CIPHER_CTX_new());
  const std::unique_ptr<EVP_MD_CTX, CtxFree> plaintext_hash(EVP_MD_CTX_new());
  const Bytes key = lumra::core::random_bytes(32);
  std::uint8_t nonce[12] = {};
  Bytes sealed(kChunkSize + 16);
  unsigned char digest[32];
  for (auto _ : state) {
    EVP_DigestInit_ex2(plaintext_hash.get(), sha256, nullptr);
    for (std::size_t at = 0; at < bytes.size(); at += kChunkSize) {
      int written = 0;
      EVP_EncryptInit_ex2(seal.get(), cipher, key.data(), nonce, nullptr);
      EVP_EncryptUpdate(seal.get(), sealed.data(), &written, bytes.data() + at,
                        static_cast<int>(kChunkSize));
      EVP_EncryptFinal_ex(seal.get(), sealed.data() + kChunkSize, &written);
      EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kChunkSize);
      EVP_Digest(sealed.data(), sealed.size(), digest, nullptr, sha256, nullptr);
      EVP_DigestUpdate(plaintext_hash.get(), bytes.data() + at, kChunkSize);
      benchmark::DoNotOptimize(digest);
    }
    EVP_DigestFinal_ex(plaintext_hash.get(), digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  EVP_MD_free(sha256);
  EVP_CIPHER_free(cipher);
}

// Medians of five repetitions, so one noisy run does not move the ratios.
#define LUMRA_BENCH(function, name, content) \
  BENCHMARK_CAPTURE(function, name, content) \
      ->Repetitions(5)                       \
      ->ReportAggregatesOnly(true)           \
      ->UseRealTime()                        \
      ->Unit(benchmark::kMillisecond)

LUMRA_BENCH(BM_encode, random, Content::Random);
LUMRA_BENCH(BM_crypto_floor, random, Content::Random);
LUMRA_BENCH(BM_encode, compressible, Content::Compressible);
LUMRA_BENCH(BM_crypto_floor, compressible, Content::Compressible);
LUMRA_BENCH(BM_encode, png_prefixed, Content::PngPrefixed);
LUMRA_BENCH(BM_crypto_floor, png_prefixed, Content::PngPrefixed);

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
  for (const char* content : {"random", "compressible", "png_prefixed"}) {
    const auto encode = collector.rates.find(std::string("BM_encode/") + content);
    const auto floor = collector.rates.find(std::string("BM_crypto_floor/") + content);
    if (encode == collector.rates.end() || floor == collector.rates.end()) continue;
    std::printf("encode/floor ratio (%s): %.2fx (encode %.0f MiB/s, floor %.0f MiB/s)\n", content,
                encode->second / floor->second, encode->second / kMiB, floor->second / kMiB);
  }
}

// Heap growth of build_container_bytes over what it was given: the output plus at most
// one chunk is the bound.
void print_build_memory() {
  const Bytes& bytes = input(Content::Random);
  const std::size_t before_encode = heap_now.load();
  heap_peak.store(before_encode);
  auto encoded = lumra::core::encode_container(bytes, "bench.bin");
  if (!encoded) return;
  const std::size_t encode_peak = heap_peak.load() - before_encode;

  const std::size_t before_build = heap_now.load();
  heap_peak.store(before_build);
  const Bytes file = lumra::core::build_container_bytes(*encoded);
  const std::size_t build_extra = heap_peak.load() - before_build;
  std::printf("encode_container: peak heap above its input %.2f MiB (input %.2f MiB)\n",
              static_cast<double>(encode_peak) / kMiB, static_cast<double>(bytes.size()) / kMiB);
  std::printf(
      "build_container_bytes: peak heap above its input %.2f MiB (output %.2f MiB, "
      "bound output + one chunk = %.2f MiB)\n",
      static_cast<double>(build_extra) / kMiB, static_cast<double>(file.size()) / kMiB,
      static_cast<double>(file.size() + kChunkSize) / kMiB);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  print_ratios(collector);
  print_build_memory();
  return 0;
}
