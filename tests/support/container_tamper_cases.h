/*
 * make_tamper_bases encodes the three base containers once, and tamper_cases then pairs each named
 * case with one of them, a TamperChange and the expected message. A TamperChange takes a
 * ContainerParts and returns the whole file to open. It is built by one of two wrappers: one
 * assembles the valid file and then pokes its bytes, and the other edits the parts and assembles
 * afterwards. The offset helpers rebuild positions from the same JSON and seal overhead that
 * assemble uses, so a byte poke lands in the intended region.
 */
#pragma once

// Every region of a valid container changed in turn, with the error that opening it must
// give: one table for each way of opening a container. A change to the parts is sealed
// again under the container's key (what a forger holding the key could do), so that the
// check behind the ones it passes is reached; a change to the bytes is not.

#include <cctype>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/container/gzip.h"
#include "support/bytes.h"
#include "support/container_parts.h"
#include "support/content.h"

namespace lumra::testing_support {

// Offsets into an assembled container.
inline std::size_t inner_start() {
  // The sealed inner header starts right after the fixed-size outer header.
  return core::kOuterHeaderBytes;
}
inline std::size_t frame_start(const ContainerParts& parts, std::size_t index) {
  // The sealed inner header is as long as its JSON text plus the seal overhead. That is the same
  // length seal_header_json writes into the outer header, so serializing parts.header again gives
  // its size.
  std::size_t at = core::kOuterHeaderBytes + core::write_inner_header_json(parts.header).size() +
                   core::kSealOverheadBytes;
  // Frames follow each other with no gap. Index 0 gives the first frame's offset, and one byte
  // before it is the inner header's last byte, which the inner_tag case flips.
  for (std::size_t i = 0; i < index; ++i) at += parts.frames[i].size();
  return at;
}

inline void set_big_endian(core::Bytes& bytes, std::size_t offset, std::size_t width,
                           std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) {
    // This writes the low `width` bytes of `value`, most significant first. For example, width 4
    // and value 29 give 00 00 00 1D. There is no bounds check, so the range must lie inside
    // `bytes`.
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

// Another lowercase hexadecimal digit, so that a digest stays well-formed but wrong.
inline void change_hex_digit(char& digit) {
  // A '0' becomes '1' and every other digit becomes '0', so the digit always differs from what it
  // was.
  digit = digit == '0' ? '1' : '0';
}

inline core::Bytes gzip_of(std::span<const std::uint8_t> bytes) {
  auto member = core::gzip_compress(bytes);
  if (!member) throw std::runtime_error(member.error().message());
  return std::move(*member);
}

// The containers the cases change: three gzip frames; a stored one of frames of C + 32
// and 132 bytes; and one like the first under another key.
struct TamperBases {
  // This field and other_key are encodings of the same text, so a frame taken from other_key
  // matches the layout of gzip's frames but comes from another container.
  core::EncodedContainer gzip;
  core::EncodedContainer stored;
  core::EncodedContainer other_key;
};

inline core::EncodedContainer encode_or_throw(std::span<const std::uint8_t> input) {
  auto encoded = core::encode_container(input, "report.txt");
  if (!encoded) throw std::runtime_error(encoded.error().message());
  return std::move(*encoded);
}

inline TamperBases make_tamper_bases() {
  constexpr std::size_t C = core::kChunkSize;
  // The 2C + 5000 text bytes make two full chunks and one chunk of 5000. The C + 100 seeded random
  // bytes make chunks of C and 100 bytes.
  return {encode_or_throw(text_content(2 * C + 5000)), encode_or_throw(random_content(C + 100, 1)),
          encode_or_throw(text_content(2 * C + 5000))};
}

using TamperChange = std::function<core::Bytes(ContainerParts&)>;

struct TamperCase {
  std::string name;
  // This points into the TamperBases passed to tamper_cases, which must outlive the returned
  // cases. frame_of_another_key also captures those bases by reference.
  const core::EncodedContainer* base;
  TamperChange change;
  // This is the exact error message that opening the changed file must give.
  std::string expected;
};

inline std::vector<TamperCase> tamper_cases(const TamperBases& bases) {
  constexpr std::size_t C = core::kChunkSize;
  using core::Bytes;
  const auto bytes_change =
      [](std::function<void(Bytes&, const ContainerParts&)> poke) -> TamperChange {
    return [poke](ContainerParts& parts) {
      Bytes file = assemble(parts);
      poke(file, parts);
      return file;
    };
  };
  const auto parts_change = [](std::function<void(ContainerParts&)> change) -> TamperChange {
    // The parts are changed first, so assemble seals the altered header JSON under the same key.
    // The decoder then gets past authentication to its later checks.
    return [change](ContainerParts& parts) {
      change(parts);
      return assemble(parts);
    };
  };
  return {
      {"magic", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { f[0] = 'l'; }),
       "invalid .lumra magic"},
      {"version", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { f[5] = 2; }),
       "unsupported .lumra version: 2"},
      {"flags_reserved_bit", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { f[6] = 3; }),
       "reserved outer header flags must be zero"},
      {"flags_gzip_cleared", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { f[6] = 0; }),
       "inner header authentication failed"},
      {"flags_gzip_set", &bases.stored, bytes_change([](core::Bytes& f, auto&) { f[6] = 1; }),
       "inner header authentication failed"},
      {"inner_length_longer", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { ++f[10]; }),
       "truncated .lumra container"},
      {"inner_length_shorter", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { --f[10]; }),
       "trailing bytes after last chunk"},
      {"inner_length_below_range", &bases.gzip,
       bytes_change([](core::Bytes& f, auto&) { set_big_endian(f, 7, 4, 29); }),
       "invalid header: invalid innerHeaderLength"},
      {"inner_length_above_range", &bases.gzip,
       bytes_change([](core::Bytes& f, auto&) { set_big_endian(f, 7, 4, 1'048'577); }),
       "invalid header: invalid innerHeaderLength"},
      {"total_size_longer", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { ++f[18]; }),
       "truncated .lumra container"},
      {"total_size_shorter", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { --f[18]; }),
       "trailing bytes after last chunk"},
      {"total_size_below_range", &bases.gzip,
       bytes_change([](core::Bytes& f, auto&) { set_big_endian(f, 11, 8, 31); }),
       "invalid header: invalid totalEncryptedSize"},
      {"total_size_above_range", &bases.gzip,
       bytes_change([](core::Bytes& f, auto&) { set_big_endian(f, 11, 8, 17'448'304'641); }),
       "invalid header: invalid totalEncryptedSize"},
      {"inner_nonce", &bases.gzip,
       bytes_change([](core::Bytes& f, auto&) { f[inner_start()] ^= 1; }),
       "inner header authentication failed"},
      {"inner_ciphertext", &bases.gzip,
       bytes_change([](core::Bytes& f, auto&) { f[inner_start() + 12 + 40] ^= 1; }),
       "inner header authentication failed"},
      {"inner_tag", &bases.gzip,
       bytes_change([](core::Bytes& f, const auto& p) { f[frame_start(p, 0) - 1] ^= 1; }),
       "inner header authentication failed"},
      {"frame_index_unlisted", &bases.gzip,
       bytes_change([](core::Bytes& f, const auto& p) { f[frame_start(p, 1) + 3] ^= 1; }),
       "chunk 1 ciphertext hash mismatch"},
      {"frame_index", &bases.gzip, parts_change([](auto& p) {
         // Byte 3 of a frame lies in its index, as the expected error shows. Relisting the digest
         // and size gets past the hash check that caught the same flip in frame_index_unlisted.
         p.frames[1][3] ^= 1;
         p.relist_frame(1);
       }),
       "chunk 1 index mismatch"},
      {"frame_nonce", &bases.gzip, parts_change([](auto& p) {
         // Byte 4 lies in the nonce, and relisting again makes the nonce check the first one to
         // fail.
         p.frames[1][4] ^= 1;
         p.relist_frame(1);
       }),
       "chunk 1 nonce mismatch"},
      {"frame_ciphertext", &bases.gzip, parts_change([](auto& p) {
         p.frames[2][20] ^= 1;
         p.relist_frame(2);
       }),
       "chunk 2 AES-GCM authentication failed"},
      {"frame_tag", &bases.gzip, parts_change([](auto& p) {
         p.frames[0].back() ^= 1;
         p.relist_frame(0);
       }),
       "chunk 0 AES-GCM authentication failed"},
      {"stored_frame_ciphertext", &bases.stored, parts_change([](auto& p) {
         // Offset 5000 lies inside stored frame 0's C-byte ciphertext, away from its fixed fields.
         p.frames[0][5000] ^= 1;
         p.relist_frame(0);
       }),
       "chunk 0 AES-GCM authentication failed"},
      {"stored_frame_tag", &bases.stored, parts_change([](auto& p) {
         p.frames[1].back() ^= 1;
         p.relist_frame(1);
       }),
       "chunk 1 AES-GCM authentication failed"},
      {"frame_truncated_and_relisted", &bases.stored, parts_change([](auto& p) {
         // Relisting the shortened frame lowers compressedSize by one. In a stored container it
         // then no longer equals originalSize, so header validation rejects the file.
         p.frames[1].pop_back();
         p.relist_frame(1);
       }),
       "invalid header: uncompressed compressedSize != originalSize"},
      {"hash_list_entry", &bases.gzip,
       parts_change([](auto& p) { change_hex_digit(p.header.ciphertextHashList[2][63]); }),
       "chunk 2 ciphertext hash mismatch"},
      {"hash_list_upper_case", &bases.gzip, parts_change([](auto& p) {
         for (char& c : p.header.ciphertextHashList[0]) c = static_cast<char>(std::toupper(c));
       }),
       "invalid header: invalid ciphertextHashList"},
      {"frame_size_over_cap", &bases.gzip,
       parts_change([](auto& p) { p.header.chunkFrameSizes[0] = C + 65'537; }),
       "invalid header: invalid chunkFrameSizes"},
      {"frame_sizes_shifted", &bases.stored, parts_change([](auto& p) {
         // The total of the frame sizes stays the same. A stored container fixes each frame's size
         // by its chunk, though, so the shifted sizes fail header validation.
         p.header.chunkFrameSizes[0] -= 1;
         p.header.chunkFrameSizes[1] += 1;
       }),
       "invalid header: uncompressed frame size mismatch"},
      {"frame_sizes_shifted_gzip", &bases.gzip, parts_change([](auto& p) {
         // Gzip frames may have any size, so the header passes. Frame 0 is then read one byte too
         // long, and its digest no longer matches.
         p.header.chunkFrameSizes[0] += 1;
         p.header.chunkFrameSizes[1] -= 1;
       }),
       "chunk 0 ciphertext hash mismatch"},
      {"chunk_count", &bases.gzip, parts_change([](auto& p) { p.header.chunkCount = 4; }),
       "chunk count out of range or inconsistent"},
      {"root_hash", &bases.gzip,
       parts_change([](auto& p) { change_hex_digit(p.header.fileRootHash[0]); }),
       "reassembled file does not match fileRootHash"},
      {"frames_swapped", &bases.gzip, parts_change([](auto& p) {
         // Relisting both frames makes the hashes match the new order. The frame now in first
         // place still carries index 2, so the index check fails at chunk 0.
         std::swap(p.frames[0], p.frames[2]);
         p.relist_frame(0);
         p.relist_frame(2);
       }),
       "chunk 0 index mismatch"},
      {"frame_of_another_key", &bases.gzip, parts_change([&](auto& p) {
         // The other container's frame 0 is relisted so that its hash matches. The expected error
         // shows that the nonce is checked before AES-GCM authentication is tried.
         p.frames[0] = bases.other_key.frames[0];
         p.relist_frame(0);
       }),
       "chunk 0 nonce mismatch"},
      {"payload_inflates_short", &bases.gzip,
       parts_change([](auto& p) { p.reseal_payload(0, gzip_of(text_content(C - 1))); }),
       "chunk 0 decoded size mismatch"},
      {"payload_inflates_long", &bases.gzip,
       parts_change([](auto& p) { p.reseal_payload(1, gzip_of(text_content(C + 1))); }),
       "decompression exceeded safety limit (zip bomb?)"},
      {"payload_not_gzip", &bases.gzip,
       parts_change([](auto& p) { p.reseal_payload(2, bytes_of("plain")); }),
       "decompression failed: invalid gzip header"},
      {"last_byte_missing", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { f.pop_back(); }),
       "truncated .lumra container"},
      {"outer_header_only", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { f.resize(19); }),
       "truncated .lumra container"},
      {"shorter_than_outer_header", &bases.gzip,
       bytes_change([](core::Bytes& f, auto&) { f.resize(18); }), "truncated .lumra container"},
      {"trailing_byte", &bases.gzip, bytes_change([](core::Bytes& f, auto&) { f.push_back(0); }),
       "trailing bytes after last chunk"},
  };
}

}  // namespace lumra::testing_support
