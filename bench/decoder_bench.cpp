// Opening the containers of the encoder benchmark's inputs, whole (decode_container) and
// frame by frame (open_inner_header, push_frame, finish_decoder), next to the same crypto
// floor; then the heap a streaming decoding holds, for two file sizes.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>

#include "bench_support.h"
#include "lumra/core/container/decoder.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/container/inner_header_reader.h"

namespace lumra::bench {
namespace {

struct SealedInput {
  core::EncodedContainer container;
  Bytes file;
};

core::EncodedContainer encode(std::span<const std::uint8_t> bytes) {
  auto encoded = core::encode_container(bytes, "bench.bin");
  if (!encoded) {
    std::fprintf(stderr, "encoding failed: %s\n", encoded.error().message().c_str());
    std::exit(1);
  }
  return std::move(*encoded);
}

const SealedInput& sealed(Content content) {
  static std::map<Content, SealedInput> made;
  auto found = made.find(content);
  if (found == made.end()) {
    core::EncodedContainer container = encode(input(content));
    Bytes file = core::build_container_bytes(container);
    found = made.emplace(content, SealedInput{std::move(container), std::move(file)}).first;
  }
  return found->second;
}

core::AesKey key_of(const core::EncodedContainer& container) {
  return *core::as_aes_key(container.fileKey.span());
}

void BM_decode_container(benchmark::State& state, Content content) {
  const SealedInput& in = sealed(content);
  for (auto _ : state) {
    auto decoded = core::decode_container(in.file, key_of(in.container));
    if (!decoded) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input(content).size()));
}

// The download's road: both headers, then one frame at a time; each chunk is let go
// before the next frame, as it is once written to disk.
Result<void, core::ContainerError> stream(const core::EncodedContainer& container) {
  auto header = core::open_inner_header(key_of(container), container.outerHeader,
                                        container.sealedInnerHeader);
  if (!header) return unexpected(std::move(header.error()));
  core::ChunkDecoder decoder(std::move(*header), key_of(container));
  for (const Bytes& frame : container.frames) {
    auto chunk = decoder.push_frame(frame);
    if (!chunk) return unexpected(std::move(chunk.error()));
    benchmark::DoNotOptimize(chunk->data());
  }
  return decoder.finish_decoder();
}

void BM_push_frame(benchmark::State& state, Content content) {
  const SealedInput& in = sealed(content);
  for (auto _ : state) {
    const auto streamed = stream(in.container);
    if (!streamed) state.SkipWithError(streamed.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input(content).size()));
}

LUMRA_BENCH(BM_decode_container, random, Content::Random);
LUMRA_BENCH(BM_push_frame, random, Content::Random);
LUMRA_BENCH(BM_decode_container, compressible, Content::Compressible);
LUMRA_BENCH(BM_push_frame, compressible, Content::Compressible);
LUMRA_BENCH(BM_decode_container, png_prefixed, Content::PngPrefixed);
LUMRA_BENCH(BM_push_frame, png_prefixed, Content::PngPrefixed);

}  // namespace

// The heap a streaming decoding adds to the frames it is given: one frame's work (its
// decrypted payload and its chunk), the same for a file four times the size.
void print_decode_memory() {
  for (const Content content : {Content::Random, Content::Compressible}) {
    for (const std::size_t size : {kInputBytes / 4, kInputBytes}) {
      const core::EncodedContainer container = encode(std::span(input(content)).first(size));
      const std::size_t before = restart_heap_peak();
      if (!stream(container)) return;
      const std::size_t largest_frame =
          std::max_element(container.frames.begin(), container.frames.end(),
                           [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); })
              ->size();
      std::printf(
          "streaming decode (%s, %.0f MiB file): peak heap above its frames %.2f MiB "
          "(one frame + one chunk = %.2f MiB)\n",
          content == Content::Random ? "random" : "compressible", static_cast<double>(size) / kMiB,
          static_cast<double>(heap_peak() - before) / kMiB,
          static_cast<double>(largest_frame + core::kChunkSize) / kMiB);
    }
  }
}

}  // namespace lumra::bench
