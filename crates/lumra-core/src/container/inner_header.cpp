/*
 * Writes an InnerHeader as compact JSON in a fixed field order and seals it with AES-GCM under the
 * key's header nonce, with the outer header bytes as associated data. JsonWriter builds the text
 * one field at a time. start_field opens the object on the first field, and finish closes it, so
 * every field must be added before finish.
 */
#include "lumra/core/container/inner_header.h"

#include <algorithm>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/nonce.h"
#include "lumra/core/text/byte_view.h"

namespace lumra::core {
namespace {

// Hand-written rather than through a JSON library: the container's bytes are fixed down
// to the escape forms, and no library promises lowercase \u00xx and raw '/' and DEL.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t expected_bytes) { out_.reserve(expected_bytes); }

  void number(std::string_view key, std::uint64_t value) {
    start_field(key);
    out_ += std::to_string(value);
  }
  void text(std::string_view key, std::string_view value) {
    start_field(key);
    append_string(value);
  }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    start_field(key);
    append_list(values, [this](const std::string& value) { append_string(value); });
  }
  void numbers(std::string_view key, const std::vector<std::uint64_t>& values) {
    start_field(key);
    append_list(values, [this](std::uint64_t value) { out_ += std::to_string(value); });
  }

  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void start_field(std::string_view key) {
    // An empty buffer means no field has been written yet, so the first field opens the object
    // with '{' and each later one is preceded by a comma; finish on a writer with no fields gives
    // a lone '}'.
    out_ += out_.empty() ? '{' : ',';
    append_string(key);
    out_ += ':';
  }

  template <class List, class Append>
  void append_list(const List& values, Append append) {
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out_ += ',';
      append(values[i]);
    }
    out_ += ']';
  }

  void append_string(std::string_view value) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out_ += '"';
    for (const char c : value) {
      const auto byte = static_cast<std::uint8_t>(c);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (byte < 0x20) {
            out_ += "\\u00";
            out_ += kHexDigits[byte >> 4];
            out_ += kHexDigits[byte & 0x0F];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
};

}  // namespace

std::string write_inner_header_json(const InnerHeader& header) {
  // Room for the fixed keys and names, a quoted digest and a number per frame.
  JsonWriter json(256 + header.originalFilename.size() + header.originalMime.size() +
                  header.ciphertextHashList.size() * 67 + header.chunkFrameSizes.size() * 8);
  json.text("originalFilename", header.originalFilename);
  json.text("originalMime", header.originalMime);
  json.number("originalSize", header.originalSize);
  json.number("compressedSize", header.compressedSize);
  json.number("chunkSize", header.chunkSize);
  json.number("chunkCount", header.chunkCount);
  json.text("compressionAlg", header.compressionAlg);
  json.texts("ciphertextHashList", header.ciphertextHashList);
  json.text("fileRootHash", header.fileRootHash);
  json.numbers("chunkFrameSizes", header.chunkFrameSizes);
  return std::move(json).finish();
}

Result<Bytes, ContainerError> seal_inner_header_json(AesKey key, const OuterHeaderBytes& outer,
                                                     std::string_view json) {
  const GcmNonce nonce = derive_header_nonce(key);
  // The layout is the nonce, then ciphertext as long as the JSON, then the tag; the seal writes
  // everything after the nonce.
  Bytes sealed(kGcmNonceBytes + json.size() + kGcmTagBytes);
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  // With the outer header bytes as associated data, this sealed inner header opens only alongside
  // exactly that outer header.
  return aes_gcm_seal_into(key, nonce, outer, bytes_of(json),
                           std::span(sealed).subspan(kGcmNonceBytes))
      .map([&] { return std::move(sealed); });
}

Result<Bytes, ContainerError> seal_inner_header(AesKey key, const OuterHeaderBytes& outer,
                                                const InnerHeader& header) {
  return seal_inner_header_json(key, outer, write_inner_header_json(header));
}

}  // namespace lumra::core
