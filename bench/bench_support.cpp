// Heap accounting, the inputs, and the crypto floor of the container benchmarks.

#include "bench_support.h"

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "lumra/core/crypto/random.h"

namespace {

// Bytes held through the counted operators, measured as malloc_usable_size of each block rather
// than the size asked for, so allocator rounding is included.
std::atomic<std::size_t> heap_now{0};
// Highest value heap_now has reached since the last restart_heap_peak; it is only ever raised, by
// the loop in counted_alloc.
std::atomic<std::size_t> heap_high{0};

void* counted_alloc(std::size_t size) {
  // A zero-byte request still gets its own block, since operator new must return a distinct
  // non-null pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the old total, so the usable size is added once more to get the new one:
  // with 100 in use, a block of usable size 24 gives now = 124.
  const std::size_t now = heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_high.load();
  // Raises the peak only while this thread's total is above it; a failed exchange reloads peak, so
  // a larger peak stored by another thread ends the loop.
  while (now > peak && !heap_high.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // Subtracts the same usable size counted_alloc added for this block, which keeps heap_now
  // balanced.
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
// The sized forms ignore the size, because the count is kept in usable sizes, not requested ones.
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace lumra::bench {

std::size_t heap_in_use() {
  return heap_now.load();
}

std::size_t restart_heap_peak() {
  const std::size_t now = heap_now.load();
  heap_high.store(now);
  return now;
}

std::size_t heap_peak() {
  return heap_high.load();
}

const Bytes& input(Content content) {
  // Built once on the first call, under the thread-safe initialisation of a function-local static;
  // later calls only look up the map.
  static const std::map<Content, Bytes> inputs = [] {
    std::map<Content, Bytes> made;
    made[Content::Random] = core::random_bytes(kInputBytes);
    std::string text;
    // Lines are appended until the text holds at least kInputBytes, and the next step cuts it to
    // exactly that length, possibly mid-line.
    for (std::size_t line = 0; text.size() < kInputBytes; ++line) {
      text += "2024-05-01T12:00:" + std::to_string(line % 60) + " request " + std::to_string(line) +
              " served from cache in " + std::to_string(line % 17) + " ms\n";
    }
    made[Content::Compressible] = Bytes(text.begin(), text.begin() + kInputBytes);
    // A PNG body is deflate data already: random bytes behind the signature.
    Bytes png = core::random_bytes(kInputBytes);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Overwrites the first bytes of the random buffer in place, so the input stays exactly
    // kInputBytes long.
    std::copy(std::begin(signature), std::end(signature), png.begin());
    made[Content::PngPrefixed] = std::move(png);
    return made;
  }();
  return inputs.at(content);
}

namespace {

using core::kChunkSize;

struct OpenSslFree {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// The least any encoder or decoder of this format must do: run each 1 MiB chunk through
// AES-256-GCM (both directions cost the same), hash each sealed chunk and hash the
// plaintext, with every buffer reused and nothing else.
void BM_crypto_floor(benchmark::State& state, Content content) {
  const Bytes& bytes = input(content);
  const std::unique_ptr<EVP_CIPHER, OpenSslFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  const std::unique_ptr<EVP_MD, OpenSslFree> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  const std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree> seal(EVP_CIPHER_CTX_new());
  const std::unique_ptr<EVP_MD_CTX, OpenSslFree> plaintext_hash(EVP_MD_CTX_new());
  const Bytes key = core::random_bytes(32);
  std::uint8_t nonce[12] = {};
  Bytes sealed(kChunkSize + 16);
  unsigned char digest[32];
  for (auto _ : state) {
    EVP_DigestInit_ex2(plaintext_hash.get(), sha256.get(), nullptr);
    // Steps a whole chunk at a time; kInputBytes is a multiple of kChunkSize, so there is never a
    // short last chunk.
    for (std::size_t at = 0; at < bytes.size(); at += kChunkSize) {
      int written = 0;
      // Reinitialised for every chunk with the same key and nonce, so each chunk pays one full
      // cipher setup plus its bytes.
      EVP_EncryptInit_ex2(seal.get(), cipher.get(), key.data(), nonce, nullptr);
      EVP_EncryptUpdate(seal.get(), sealed.data(), &written, bytes.data() + at,
                        static_cast<int>(kChunkSize));
      // The 16-byte tag is read into the slot after the ciphertext, so each sealed chunk is hashed
      // with its tag as one buffer.
      EVP_EncryptFinal_ex(seal.get(), sealed.data() + kChunkSize, &written);
      EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kChunkSize);
      EVP_Digest(sealed.data(), sealed.size(), digest, nullptr, sha256.get(), nullptr);
      EVP_DigestUpdate(plaintext_hash.get(), bytes.data() + at, kChunkSize);
      benchmark::DoNotOptimize(digest);
    }
    EVP_DigestFinal_ex(plaintext_hash.get(), digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  // Counts the whole input per iteration, which yields the bytes_per_second counter the ratios
  // divide by.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Registers one run per content under names such as BM_crypto_floor/random, the names the ratio
// report looks up.
LUMRA_BENCH(BM_crypto_floor, random, Content::Random);
LUMRA_BENCH(BM_crypto_floor, compressible, Content::Compressible);
LUMRA_BENCH(BM_crypto_floor, png_prefixed, Content::PngPrefixed);

}  // namespace

}  // namespace lumra::bench
