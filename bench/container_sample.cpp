// One sample of the file-to-file container benchmark: a process that does one operation
// on files and exits, so that each sample starts in fresh memory and the driver
// (container_bench) can take its time, CPU time, peak memory and page faults from the
// kernel. The output is named without being synced, as any program writing through the
// page cache leaves it; the driver checks it afterwards.
//
//   container_sample seal    INPUT OUT_DIR KEY_FILE WORKERS   engine   -> OUT_DIR/sealed.lumra
//   container_sample durable INPUT OUT_DIR KEY_FILE [WRITE_KIB]  engine, committed (synced)
//   container_sample open    INPUT OUT_DIR KEY_FILE WORKERS   engine   -> OUT_DIR/opened.bin
//   container_sample durable-open INPUT OUT_DIR KEY_FILE [WRITE_KIB]  engine, committed
//                                                         (WRITE_KIB: the most one write
//                                                         hands the kernel; the engine's
//                                                         own choice without it)
//   container_sample stream-seal INPUT OUT_DIR KEY_FILE  ContainerSealer, one chunk at a time
//   container_sample stream-open INPUT OUT_DIR KEY_FILE  ChunkDecoder, one frame at a time
//   container_sample whole-seal  INPUT OUT_DIR KEY_FILE  encode_container + build_container_bytes
//                                                         (writes the key it drew to KEY_FILE)
//   container_sample whole-open  INPUT OUT_DIR KEY_FILE  decode_container
//   container_sample floor-seal INPUT GZIP  the least work of sealing on one core
//   container_sample floor-open INPUT       the least work of opening on one core
//   container_sample hash INPUT             SHA-256 of a file, for the checks

#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/container/decoder.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/engine/open_file.h"
#include "lumra/core/engine/open_paths.h"
#include "lumra/core/engine/seal_file.h"

namespace {

namespace fs = std::filesystem;
using namespace lumra::core;

constexpr std::size_t kPiece = kChunkSize;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "container_sample: %s\n", what.c_str());
  std::exit(1);
}

UniqueFd open_input(const fs::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) fail(path.string() + ": " + fd.error().message());
  return std::move(*fd);
}

UniqueFd open_dir(const fs::path& path) {
  auto fd = open_folder(path);
  if (!fd) fail(path.string() + ": " + fd.error().message());
  return std::move(*fd);
}

UniqueFd create_output(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) fail(path.string() + ": cannot create");
  return fd;
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put <= 0) fail("write failed");
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
}

// Fills `out` from the descriptor's position; answers the bytes read.
std::size_t read_some(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
    if (got < 0) fail("read failed");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Bytes read_whole(const fs::path& path) {
  const UniqueFd fd = open_input(path);
  Bytes bytes(fs::file_size(path));
  if (read_some(fd.get(), bytes) != bytes.size()) fail("short read");
  return bytes;
}

SecretBytes read_key(const fs::path& path) {
  const Bytes bytes = read_whole(path);
  if (bytes.size() != kAesKeyBytes) fail("a key file holds 32 bytes");
  return SecretBytes(bytes);
}

AesKey key_view(const SecretBytes& key) {
  return AesKey(key.span().data(), kAesKeyBytes);
}

// Names a staged file without syncing it, as a program writing through the page cache
// leaves its output; only the benchmark does this.
void name_unsynced(const StagedFile& file, const fs::path& path) {
  const std::string source = "/proc/self/fd/" + std::to_string(file.fd());
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    fail(path.string() + ": cannot name the output");
  }
}

unsigned workers_of(const char* text) {
  return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

// The engine's options: its worker count and the most one write hands the kernel, each
// left to the engine at 0.
struct Shape {
  unsigned workers = 0;
  std::size_t write_bytes = 0;
};

Shape write_kib_of(const std::vector<std::string_view>& args, std::size_t at) {
  if (args.size() <= at) return {};
  return {0, std::size_t{1024} * std::strtoul(std::string(args[at]).c_str(), nullptr, 10)};
}

void seal(const fs::path& input, const fs::path& out_dir, const fs::path& key_file, Shape shape,
          bool durable) {
  const SecretBytes key = read_key(key_file);
  const UniqueFd in = open_input(input);
  const UniqueFd dir = open_dir(out_dir);
  SealOptions options;
  options.workers = shape.workers;
  options.write_bytes = shape.write_bytes;
  auto sealed = seal_file(in.get(), key_view(key), input.filename().string(), dir.get(), options);
  if (!sealed) fail(sealed.error().message());
  if (durable) {
    auto committed = sealed->file.commit_new("sealed.lumra");
    if (!committed || !*committed) fail("cannot commit sealed.lumra");
  } else {
    name_unsynced(sealed->file, out_dir / "sealed.lumra");
  }
}

void open(const fs::path& input, const fs::path& out_dir, const fs::path& key_file, Shape shape,
          bool durable) {
  const SecretBytes key = read_key(key_file);
  const UniqueFd in = open_input(input);
  const UniqueFd dir = open_dir(out_dir);
  EngineOptions options;
  options.workers = shape.workers;
  options.write_bytes = shape.write_bytes;
  auto opened = open_file(in.get(), key_view(key), dir.get(), options);
  if (!opened) fail(opened.error().message());
  if (durable) {
    auto committed = opened->file.commit_new("opened.bin");
    if (!committed || !*committed) fail("cannot commit opened.bin");
  } else {
    name_unsynced(opened->file, out_dir / "opened.bin");
  }
}

// The streaming path as the upload's first pass and a frame-by-frame writer take it:
// one chunk read, sealed and appended at a time; the headers go first, so the frames
// wait in a spool file.
void stream_seal(const fs::path& input, const fs::path& out_dir, const fs::path& key_file) {
  const SecretBytes key = read_key(key_file);
  const UniqueFd in = open_input(input);
  const std::uint64_t size = fs::file_size(input);
  const UniqueFd spool = create_output(out_dir / "spool.tmp");
  ContainerSealer sealer(key_view(key), chunk_count_for_size(size), true);
  Bytes chunk(kChunkSize);
  for (std::uint64_t i = 0; i < chunk_count_for_size(size); ++i) {
    const std::size_t length = read_some(in.get(), chunk);
    auto frame = sealer.seal_next(std::span(chunk).first(length));
    if (!frame) fail(frame.error().message());
    write_all(spool.get(), *frame);
  }
  auto headers = std::move(sealer).finish(input.filename().string(), size);
  if (!headers) fail(headers.error().message());
  const UniqueFd out = create_output(out_dir / "sealed.lumra");
  write_all(out.get(), headers->outerHeader);
  write_all(out.get(), headers->sealedInnerHeader);
  off_t from = 0;
  for (std::uint64_t left = headers->totalEncryptedSize; left > 0;) {
    const ssize_t copied = ::copy_file_range(spool.get(), &from, out.get(), nullptr, left, 0);
    if (copied <= 0) fail("copy failed");
    left -= static_cast<std::uint64_t>(copied);
  }
  fs::remove(out_dir / "spool.tmp");
}

void stream_open(const fs::path& input, const fs::path& out_dir, const fs::path& key_file) {
  const SecretBytes key = read_key(key_file);
  const UniqueFd in = open_input(input);
  OuterHeaderBytes outer_bytes{};
  if (read_some(in.get(), outer_bytes) != outer_bytes.size()) fail("short container");
  auto outer = parse_outer_header(outer_bytes);
  if (!outer) fail(outer.error().message());
  Bytes sealed_inner(outer->innerHeaderLength);
  if (read_some(in.get(), sealed_inner) != sealed_inner.size()) fail("short container");
  auto header = open_inner_header(key_view(key), outer_bytes, sealed_inner);
  if (!header) fail(header.error().message());
  ChunkDecoder decoder(std::move(*header), key_view(key));
  const UniqueFd out = create_output(out_dir / "opened.bin");
  Bytes frame;
  for (const std::uint64_t frame_size : decoder.header().chunkFrameSizes) {
    frame.resize(frame_size);
    if (read_some(in.get(), frame) != frame.size()) fail("short container");
    auto chunk = decoder.push_frame(frame);
    if (!chunk) fail(chunk.error().message());
    write_all(out.get(), *chunk);
  }
  if (auto finished = decoder.finish_decoder(); !finished) fail(finished.error().message());
}

void whole_seal(const fs::path& input, const fs::path& out_dir, const fs::path& key_file) {
  const Bytes bytes = read_whole(input);
  auto encoded = encode_container(bytes, input.filename().string());
  if (!encoded) fail(encoded.error().message());
  const Bytes file = build_container_bytes(*encoded);
  write_all(create_output(out_dir / "sealed.lumra").get(), file);
  write_all(create_output(key_file).get(), encoded->fileKey.span());
}

void whole_open(const fs::path& input, const fs::path& out_dir, const fs::path& key_file) {
  const SecretBytes key = read_key(key_file);
  const Bytes bytes = read_whole(input);
  auto decoded = decode_container(bytes, key_view(key));
  if (!decoded) fail(decoded.error().message());
  write_all(create_output(out_dir / "opened.bin").get(), decoded->plaintext);
}

struct OpenSslFree {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};

// The least any sealer or opener of this format does on one core, with every buffer
// reused and nothing written: read each 1 MiB chunk, (gzip it at level 6,) run it
// through AES-256-GCM (both directions cost the same), hash the sealed chunk and hash
// the plaintext. Opening a gzip container inflates instead of compressing, which this
// floor does not do.
void floor(const fs::path& input, bool gzip) {
  const UniqueFd in = open_input(input);
  const std::unique_ptr<EVP_CIPHER, OpenSslFree> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  const std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree> ctx(EVP_CIPHER_CTX_new());
  const std::unique_ptr<libdeflate_compressor, OpenSslFree> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  const std::uint8_t key[32] = {1};
  const std::uint8_t nonce[12] = {2};
  std::vector<std::uint8_t> chunk(kPiece);
  std::vector<std::uint8_t> member(libdeflate_gzip_compress_bound(compressor.get(), kPiece));
  std::vector<std::uint8_t> sealed(member.size() + 16);
  Sha256 plaintext_hash;
  Sha256Digest frame_digest{};
  for (std::size_t length; (length = read_some(in.get(), chunk)) != 0;) {
    std::span<const std::uint8_t> payload(chunk.data(), length);
    if (gzip) {
      payload = std::span(member).first(libdeflate_gzip_compress(
          compressor.get(), chunk.data(), length, member.data(), member.size()));
    }
    int written = 0;
    EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key, nonce, nullptr);
    EVP_EncryptUpdate(ctx.get(), sealed.data(), &written, payload.data(),
                      static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx.get(), sealed.data() + payload.size(), &written);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload.size());
    frame_digest = sha256(std::span(sealed).first(payload.size() + 16));
    plaintext_hash.update(std::span(chunk).first(length));
  }
  std::printf("%s\n", hex_lower_32(plaintext_hash.finish()).c_str());
  std::printf("%02x\n", frame_digest[0]);
}

void hash(const fs::path& input) {
  const UniqueFd in = open_input(input);
  std::vector<std::uint8_t> piece(kPiece);
  Sha256 digest;
  for (std::size_t length; (length = read_some(in.get(), piece)) != 0;) {
    digest.update(std::span(piece).first(length));
  }
  std::printf("%s\n", hex_lower_32(digest.finish()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto wants = [&](std::string_view mode, std::size_t count) {
    return !args.empty() && args[0] == mode && args.size() == count + 1;
  };
  const auto wants_durable = [&](std::string_view mode) {
    return !args.empty() && args[0] == mode && (args.size() == 4 || args.size() == 5);
  };
  if (wants("seal", 4)) {
    seal(args[1], args[2], args[3], {workers_of(argv[5])}, false);
  } else if (wants_durable("durable")) {
    seal(args[1], args[2], args[3], write_kib_of(args, 4), true);
  } else if (wants("open", 4)) {
    open(args[1], args[2], args[3], {workers_of(argv[5])}, false);
  } else if (wants_durable("durable-open")) {
    open(args[1], args[2], args[3], write_kib_of(args, 4), true);
  } else if (wants("stream-seal", 3)) {
    stream_seal(args[1], args[2], args[3]);
  } else if (wants("stream-open", 3)) {
    stream_open(args[1], args[2], args[3]);
  } else if (wants("whole-seal", 3)) {
    whole_seal(args[1], args[2], args[3]);
  } else if (wants("whole-open", 3)) {
    whole_open(args[1], args[2], args[3]);
  } else if (wants("floor-seal", 2)) {
    floor(args[1], args[2] == "1");
  } else if (wants("floor-open", 1)) {
    floor(args[1], false);
  } else if (wants("hash", 1)) {
    hash(args[1]);
  } else {
    std::fprintf(stderr, "container_sample: unknown mode (see the comment at its top)\n");
    return 2;
  }
  return 0;
}
