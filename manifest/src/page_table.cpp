/*
 * Looks pages up in the embedded table by exact key and returns their Brotli-decompressed bytes.
 * Each get decodes the stored body afresh with a decoder whose lifetime a unique_ptr bounds.
 * policy_hashes answers with an empty span for every key.
 */
#include "lumra/manifest/page_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace lumra::manifest {
namespace {

// Lets unique_ptr release the decoder on every return path of decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// One complete stream and nothing after it; a truncated or corrupt stream, or bytes
// trailing the stream, give nothing.
std::optional<core::Bytes> decompress(std::span<const std::uint8_t> stream) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  // The buffer starts at the compressed size, at least one byte so data() is usable even for an
  // empty stream. It doubles whenever the decoder asks for room: a 100-byte stream tries 100, then
  // 200, then 400 bytes of output.
  core::Bytes out(std::max<std::size_t>(stream.size(), 1));
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    // The output pointer is recomputed on each pass because resizing may move the buffer; written,
    // kept from the previous pass, marks where to continue.
    std::uint8_t* next_out = out.data() + written;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with input left over means bytes follow the stream, and these are refused.
        if (available_in != 0) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<core::Bytes> EmbeddedPageTable::get(std::string_view key) const {
  const auto page = std::find_if(pages_.begin(), pages_.end(),
                                 [key](const EmbeddedPage& candidate) { return candidate.key == key; });
  if (page == pages_.end()) return std::nullopt;
  // Each call decodes again and returns its own copy. A corrupt body looks the same to the caller
  // as a missing key.
  return decompress(page->body);
}

std::span<const std::string_view> EmbeddedPageTable::policy_hashes(std::string_view /*key*/) const noexcept {
  return {};
}

}  // namespace lumra::manifest
