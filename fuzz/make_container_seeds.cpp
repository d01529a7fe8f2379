// Writes the seed corpora of the container fuzz targets into the folder given: containers
// sealed by the encoder under the seed key, their inner headers as the header target
// reads them, containers as parts for the sealed-parts target, and gzip members. Sealing is
// deterministic for a fixed key, so running it again gives the same files. Build the target
// `make_container_seeds` and run it with fuzz/corpus as its argument.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "container_fuzz_key.h"
#include "lumra/core/container/decoder.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/container/gzip.h"
#include "sealed_parts_input.h"

namespace {

using namespace lumra::core;
using lumra::fuzz::container_key;
using lumra::fuzz::FramePart;
using lumra::fuzz::SealedParts;

std::filesystem::path out_root;

void write(const std::string& folder, const std::string& name,
           std::span<const std::uint8_t> bytes) {
  const auto dir = out_root / folder;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes text(std::size_t size) {
  std::string out;
  for (std::size_t line = 0; out.size() < size; ++line)
    out += "line " + std::to_string(line % 97) + " of the seed\n";
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

Bytes noise(std::size_t size) {
  std::mt19937_64 generator(size);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
  return out;
}

void fail(const ContainerError& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  std::exit(1);
}

// What encode_container makes, but under the seed key.
EncodedContainer seal(std::span<const std::uint8_t> content, const std::string& name) {
  const std::uint64_t chunk_count = chunk_count_for_size(content.size());
  ContainerSealer sealer(container_key(), chunk_count, true);
  std::vector<Bytes> frames;
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    const std::size_t begin = i * kChunkSize;
    auto frame = sealer.seal_next(
        content.subspan(begin, std::min<std::size_t>(kChunkSize, content.size() - begin)));
    if (!frame) fail(frame.error());
    frames.push_back(std::move(*frame));
  }
  auto headers = std::move(sealer).finish(name, content.size());
  if (!headers) fail(headers.error());
  return {headers->outerHeader,
          std::move(headers->sealedInnerHeader),
          std::move(frames),
          std::move(headers->header),
          SecretBytes(container_key()),
          headers->totalEncryptedSize};
}

// The header target's JSON form: flags byte, totalEncryptedSize big-endian, JSON.
Bytes header_input(const EncodedContainer& container, const std::string& json) {
  Bytes out = {container.outerHeader[kFlagsOffset]};
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(container.totalEncryptedSize >> shift));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

void write_container_seeds() {
  Bytes png = noise(4000);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::copy(std::begin(signature), std::end(signature), png.begin());
  const std::vector<std::pair<std::string, Bytes>> contents = {
      {"empty_file", {}},
      {"text_one_gzip_chunk", text(5000)},
      {"noise_one_stored_chunk", noise(3000)},
      {"png_never_compressed", png},
      {"text_three_gzip_chunks", text(2 * kChunkSize + 5000)},
  };
  for (const auto& [name, content] : contents) {
    const EncodedContainer container = seal(content, name + ".bin");
    const Bytes file = build_container_bytes(container);
    write("container_decode", name + ".lumra", file);
    write("container_headers", name + ".headers",
          std::span(file).first(kOuterHeaderBytes + container.sealedInnerHeader.size()));
    const std::string json = write_inner_header_json(container.header);
    write("container_headers", name + ".json", header_input(container, json));
    if (name == "text_three_gzip_chunks") {
      write("container_headers", name + "_extra_key.json",
            header_input(container, "{\"extra\":[1,{\"x\":null}]," + json.substr(1)));
    }
  }
}

// Inner-header JSON whose sizes, digests and lists are filled in from the frames when the
// parts are sealed; originalSize and fileRootHash too unless given.
struct PartsHeader {
  std::uint64_t chunk_size = kChunkSize;
  std::uint64_t chunk_count = 1;
  bool gzip = false;
  std::string original_size = "\"$originalSize\"";
  std::string root_hash = "\"$rootHash\"";
};

std::string parts_json(const std::string& name, const PartsHeader& h) {
  return "{\"originalFilename\":\"" + name +
         ".bin\",\"originalMime\":\"application/octet-stream\",\"originalSize\":" +
         h.original_size +
         ",\"compressedSize\":\"$compressedSize\",\"chunkSize\":" + std::to_string(h.chunk_size) +
         ",\"chunkCount\":" + std::to_string(h.chunk_count) + ",\"compressionAlg\":\"" +
         std::string(h.gzip ? kCompressionGzip : kCompressionNone) +
         "\",\"ciphertextHashList\":\"$hashes\",\"fileRootHash\":" + h.root_hash +
         ",\"chunkFrameSizes\":\"$sizes\"}";
}

// Each seed is checked to open, or to fail with the one fault it is named after, so
// that the corpus starts on every branch it claims.
void write_sealed_parts_seed(const std::string& name, const PartsHeader& header,
                             std::vector<FramePart> frames,
                             std::optional<ContainerError::Kind> fault = std::nullopt) {
  const SealedParts parts{header.gzip, parts_json(name, header), std::move(frames)};
  const auto container = lumra::fuzz::assemble_sealed_parts(parts);
  if (!container) {
    std::fprintf(stderr, "%s: the parts make no container\n", name.c_str());
    std::exit(1);
  }
  const auto decoded = decode_container(container->file, container_key());
  // Without a known plaintext the header's literal fileRootHash vouches for the content.
  const bool as_meant =
      fault ? !decoded && decoded.error().kind == *fault
            : decoded && (!container->plaintext || decoded->plaintext == *container->plaintext);
  if (!as_meant) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(),
                 decoded ? "opens" : decoded.error().message().c_str());
    std::exit(1);
  }
  write("container_sealed", name + ".parts", lumra::fuzz::write_sealed_parts(parts));
}

void write_sealed_parts_seeds() {
  using Kind = ContainerError::Kind;
  using lumra::fuzz::kAlterNonce;
  using lumra::fuzz::kAlterTag;
  using lumra::fuzz::kCompressHere;
  using lumra::fuzz::kIndexShiftBits;
  // Small chunks, so that containers of several frames stay small inputs.
  const PartsHeader stored_small{1024, 3, false};
  const PartsHeader gzip_small{1024, 3, true};
  const auto stored_three = [] {
    return std::vector<FramePart>{{0, noise(1024)}, {0, text(1024)}, {0, noise(500)}};
  };
  const auto gzip_three = [] {
    return std::vector<FramePart>{
        {kCompressHere, text(1024)}, {kCompressHere, text(1024)}, {kCompressHere, text(300)}};
  };
  const auto with_frame_1 = [](std::vector<FramePart> frames, std::uint8_t control,
                               std::optional<Bytes> data = std::nullopt) {
    frames[1].control = control;
    if (data) frames[1].data = std::move(*data);
    return frames;
  };

  write_sealed_parts_seed("empty_file", {}, {{0, {}}});
  write_sealed_parts_seed("stored_one_chunk", {}, {{0, noise(3000)}});
  write_sealed_parts_seed("stored_three_small_chunks", stored_small, stored_three());
  write_sealed_parts_seed("gzip_three_small_chunks", gzip_small, gzip_three());

  // A gzip member sealed as given, so that mutations reach the inflater through the decoder.
  const Bytes member_text = text(2000);
  const PartsHeader gzip_given{kChunkSize, 1, true, "2000", '"' + sha256_hex(member_text) + '"'};
  write_sealed_parts_seed("gzip_member_as_given", gzip_given, {{0, *gzip_compress(member_text)}});
  Bytes corrupt_member = *gzip_compress(member_text);
  corrupt_member[kGzipHeader.size()] = 0xFF;  // a reserved block type
  write_sealed_parts_seed("gzip_member_corrupt", gzip_given, {{0, corrupt_member}},
                          Kind::DecompressionFailed);

  write_sealed_parts_seed("frame_index_shifted", stored_small,
                          with_frame_1(stored_three(), 1 << kIndexShiftBits), Kind::IndexMismatch);
  write_sealed_parts_seed("frame_nonce_altered", stored_small,
                          with_frame_1(stored_three(), kAlterNonce), Kind::NonceMismatch);
  write_sealed_parts_seed("frame_tag_altered", stored_small,
                          with_frame_1(stored_three(), kAlterTag), Kind::ChunkAuth);
  write_sealed_parts_seed("gzip_frame_tag_altered", gzip_small,
                          with_frame_1(gzip_three(), kCompressHere | kAlterTag), Kind::ChunkAuth);
  write_sealed_parts_seed("gzip_chunk_short", gzip_small,
                          with_frame_1(gzip_three(), kCompressHere, text(1000)),
                          Kind::DecodedSizeMismatch);
  write_sealed_parts_seed("gzip_chunk_over_limit", gzip_small,
                          with_frame_1(gzip_three(), kCompressHere, text(1100)),
                          Kind::DecompressionLimit);
  write_sealed_parts_seed(
      "root_hash_wrong",
      {kChunkSize, 1, false, "\"$originalSize\"", '"' + std::string(64, '0') + '"'},
      {{0, noise(3000)}}, Kind::RootHashMismatch);
}

// A gzip member with every optional header field, around our own DEFLATE data.
Bytes member_with_every_field(std::span<const std::uint8_t> content) {
  const Bytes plain = *gzip_compress(content);
  Bytes out = {0x1F, 0x8B, 0x08, 0x1F, 0, 0, 0, 0, 0, 0xFF, 3, 0, 'x', 'y', 'z'};
  for (const char* text_field : {"name.txt", "a comment"}) {
    out.insert(out.end(), text_field, text_field + std::char_traits<char>::length(text_field));
    out.push_back(0);
  }
  // The header CRC is left wrong: the target finds the fix.
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), plain.begin() + 10, plain.end());
  return out;
}

void write_gunzip_seeds() {
  // First byte: the limit in KiB.
  const auto with_limit = [](std::uint8_t kib, const Bytes& member) {
    Bytes out = {kib};
    out.insert(out.end(), member.begin(), member.end());
    return out;
  };
  write("gunzip", "text_within_limit.gz", with_limit(5, *gzip_compress(text(5000))));
  write("gunzip", "text_over_limit.gz", with_limit(4, *gzip_compress(text(5000))));
  write("gunzip", "empty_member.gz", with_limit(0, *gzip_compress({})));
  write("gunzip", "noise_stored_blocks.gz", with_limit(3, *gzip_compress(noise(3000))));
  write("gunzip", "every_header_field.gz", with_limit(1, member_with_every_field(text(1000))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_container_seeds <corpus folder>\n");
    return 2;
  }
  out_root = argv[1];
  write_container_seeds();
  write_sealed_parts_seeds();
  write_gunzip_seeds();
  return 0;
}
