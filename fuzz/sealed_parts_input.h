#pragma once

// The input of the container_sealed target: a container given as its parts, which are
// sealed here under the seed key with the encoder's own functions. Mutations then reach
// the decoder's checks behind the frame digests and tags (index, nonce, decompression,
// sizes, root hash), which a mutated sealed file almost never gets past.
//
//   byte 0       bit 0: the outer header's gzip flag
//   then         inner-header JSON, up to the first 0x00 byte or the end
//   then         frame records: a control byte, a big-endian 2-byte length (cut to what
//                is left) and that many bytes of data
//
// Control byte of a frame:
//   bit 0        the data is chunk plaintext, compressed here as the encoder does; without
//                it the data is sealed as it stands (in a gzip container: a gzip member)
//   bit 1        one nonce byte is changed after sealing
//   bit 2        one tag byte is changed after sealing
//   bits 4 to 7  added to the frame's position to give the index it is sealed under
//
// Quoted tokens in the JSON stand for values taken from the sealed frames, so that a
// seed's header and frames agree however the frames are mutated: "$hashes" (the
// ciphertextHashList), "$sizes" (the chunkFrameSizes), "$compressedSize" (the payload
// bytes), "$originalSize" (the data bytes) and "$rootHash" (the digest of all data).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container_fuzz_key.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/container/frame.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/container/outer_header.h"
#include "lumra/core/crypto/sha256.h"

namespace lumra::fuzz {

inline constexpr std::uint8_t kContainerGzipFlag = 0x01;
inline constexpr std::uint8_t kCompressHere = 0x01;
inline constexpr std::uint8_t kAlterNonce = 0x02;
inline constexpr std::uint8_t kAlterTag = 0x04;
inline constexpr unsigned kIndexShiftBits = 4;

struct FramePart {
  std::uint8_t control = 0;
  core::Bytes data;
};

struct SealedParts {
  bool gzip = false;
  std::string json;
  std::vector<FramePart> frames;
};

// The input bytes that describe `parts`; each frame's data must fit in 2 bytes of length.
inline core::Bytes write_sealed_parts(const SealedParts& parts) {
  core::Bytes out = {parts.gzip ? kContainerGzipFlag : std::uint8_t{0}};
  out.insert(out.end(), parts.json.begin(), parts.json.end());
  out.push_back(0);
  for (const FramePart& frame : parts.frames) {
    out.push_back(frame.control);
    out.push_back(static_cast<std::uint8_t>(frame.data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(frame.data.size()));
    out.insert(out.end(), frame.data.begin(), frame.data.end());
  }
  return out;
}

inline SealedParts read_sealed_parts(std::span<const std::uint8_t> input) {
  SealedParts parts;
  if (input.empty()) return parts;
  parts.gzip = (input[0] & kContainerGzipFlag) != 0;
  input = input.subspan(1);
  const auto json_end = std::ranges::find(input, std::uint8_t{0});
  parts.json.assign(input.begin(), json_end);
  input = input.subspan(std::min(input.size(), parts.json.size() + 1));
  while (!input.empty()) {
    FramePart frame{input[0], {}};
    std::size_t length = 0;
    if (input.size() >= 3) length = std::size_t{input[1]} << 8 | input[2];
    input = input.subspan(std::min<std::size_t>(input.size(), 3));
    length = std::min(length, input.size());
    frame.data.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
    input = input.subspan(length);
    parts.frames.push_back(std::move(frame));
  }
  return parts;
}

// The outer header and the sealed inner header around any JSON text.
struct SealedHeaderPair {
  core::OuterHeaderBytes outer{};
  core::Bytes sealed;
};

inline Result<SealedHeaderPair, core::ContainerError> seal_headers(std::string_view json, bool gzip,
                                                                   std::uint64_t total) {
  auto outer = core::build_outer_header(gzip, json.size() + core::kSealOverheadBytes, total);
  if (!outer) return unexpected(std::move(outer.error()));
  auto sealed = core::seal_inner_header_json(container_key(), *outer, json);
  if (!sealed) return unexpected(std::move(sealed.error()));
  return SealedHeaderPair{*outer, std::move(*sealed)};
}

// A container laid out from its parts, with what a successful decoding must give back.
struct AssembledContainer {
  core::Bytes file;
  // The joined data, when every frame holds plaintext as the container's compression
  // reads it (compressed here in a gzip container, sealed as it stands otherwise).
  std::optional<core::Bytes> plaintext;
  // Some frame was sealed under another index or changed after sealing: no decoding
  // may accept the container.
  bool tampered = false;
};

namespace detail {

inline core::Bytes seal_frame(const FramePart& part, std::uint32_t position) {
  const std::uint32_t index = position + (part.control >> kIndexShiftBits);
  auto frame =
      core::seal_chunk(container_key(), index, part.data, (part.control & kCompressHere) != 0);
  // Frame data is at most 65,535 bytes, so neither sealing nor its gzip member can fail.
  if (!frame) __builtin_trap();
  if (part.control & kAlterNonce) frame->at(core::kFrameIndexBytes) ^= 0x01;
  if (part.control & kAlterTag) frame->back() ^= 0x80;
  return std::move(*frame);
}

// Replaces every `token` by `value`; false once the text outgrows any inner header.
inline bool replace_all(std::string& text, std::string_view token, std::string_view value) {
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
    if (text.size() > core::kMaxInnerHeaderJsonBytes) return false;
  }
  return true;
}

inline std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

}  // namespace detail

// Seals the frames in order, fills the tokens of the JSON in and seals the headers;
// nothing when no outer header can describe the result.
inline std::optional<AssembledContainer> assemble_sealed_parts(const SealedParts& parts) {
  AssembledContainer out;
  out.plaintext.emplace();
  std::vector<core::Bytes> frames;
  std::vector<std::string> hashes;
  std::vector<std::string> sizes;
  std::uint64_t total = 0;
  std::uint64_t data_size = 0;
  core::Sha256 data_hash;
  for (const FramePart& part : parts.frames) {
    const auto position = static_cast<std::uint32_t>(frames.size());
    frames.push_back(detail::seal_frame(part, position));
    hashes.push_back('"' + core::sha256_hex(frames.back()) + '"');
    sizes.push_back(std::to_string(frames.back().size()));
    total += frames.back().size();
    data_size += part.data.size();
    data_hash.update(part.data);
    out.tampered = out.tampered || (part.control & (kAlterNonce | kAlterTag)) != 0 ||
                   (part.control >> kIndexShiftBits) != 0;
    if (((part.control & kCompressHere) != 0) != parts.gzip) out.plaintext.reset();
    if (out.plaintext)
      out.plaintext->insert(out.plaintext->end(), part.data.begin(), part.data.end());
  }

  std::string json = parts.json;
  const std::pair<std::string_view, std::string> tokens[] = {
      {"\"$hashes\"", detail::json_list(hashes)},
      {"\"$sizes\"", detail::json_list(sizes)},
      {"\"$compressedSize\"", std::to_string(total - core::kFrameOverheadBytes * frames.size())},
      {"\"$originalSize\"", std::to_string(data_size)},
      {"\"$rootHash\"", '"' + core::hex_lower_32(data_hash.finish()) + '"'},
  };
  for (const auto& [token, value] : tokens) {
    if (!detail::replace_all(json, token, value)) return std::nullopt;
  }

  auto headers = seal_headers(json, parts.gzip, total);
  if (!headers) return std::nullopt;
  out.file.assign(headers->outer.begin(), headers->outer.end());
  out.file.insert(out.file.end(), headers->sealed.begin(), headers->sealed.end());
  for (const core::Bytes& frame : frames)
    out.file.insert(out.file.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace lumra::fuzz
