// Writes the seed corpora of the container fuzz targets into the folder given: containers
// sealed by the encoder under the seed key, their inner headers as the header target
// reads them, and gzip members. Sealing is deterministic for a fixed key, so running it
// again gives the same files. Build the target `make_container_seeds` and run it with
// fuzz/corpus as its argument.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "container_fuzz_key.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/container/gzip.h"

namespace {

using namespace lumra::core;
using lumra::fuzz::container_key;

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
  write_gunzip_seeds();
  return 0;
}
