#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lumra/core/container/decoder.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/engine/open_file.h"
#include "lumra/core/engine/open_paths.h"
#include "lumra/core/engine/seal_file.h"
#include "support/bytes.h"
#include "support/container_parts.h"
#include "support/container_tamper_cases.h"
#include "support/content.h"
#include "support/exfat_mount.h"
#include "support/file_size_limit.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace lumra::core {
namespace {

namespace fs = std::filesystem;
using testing_support::ByteVector;
using testing_support::ContainerParts;
using testing_support::Content;
using testing_support::FileSizeLimit;
using testing_support::random_content;
using testing_support::SizeCase;
using testing_support::TempDir;
using testing_support::text_content;
using testing_support::text_of;
using Side = EngineError::Side;

constexpr std::size_t C = kChunkSize;

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

ByteVector read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything a descriptor reads from its start, without moving its offset.
ByteVector read_all(int fd) {
  ByteVector bytes;
  std::uint8_t buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + got);
    at += got;
  }
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

UniqueFd open_or_throw(const fs::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) throw std::runtime_error(fd.error().message());
  return std::move(*fd);
}

AesKey key_of(const EncodedContainer& container) {
  return *as_aes_key(container.fileKey.span());
}

template <class T, class E>
std::string error_of(const Result<T, E>& result) {
  return result ? "accepted" : result.error().message();
}

// The engine's error with the side that failed.
template <class T>
std::string failure_of(const Result<T, EngineError>& result) {
  if (result) return "accepted";
  switch (result.error().side) {
    case Side::Content:
      return "content: " + result.error().message();
    case Side::Input:
      return "input: " + result.error().message();
    case Side::Output:
      return "output: " + result.error().message();
  }
  return {};
}

// A source file and an output folder of their own in a temporary folder.
class EngineFixture {
 public:
  EngineFixture() { fs::create_directory(out()); }

  [[nodiscard]] fs::path source() const { return dir_.path() / "source.bin"; }
  [[nodiscard]] fs::path out() const { return dir_.path() / "out"; }
  [[nodiscard]] UniqueFd out_fd() const {
    auto fd = open_folder(out());
    if (!fd) throw std::runtime_error(fd.error().message());
    return std::move(*fd);
  }
  [[nodiscard]] UniqueFd source_with(std::span<const std::uint8_t> bytes) const {
    write_file(source(), bytes);
    return open_or_throw(source());
  }

 private:
  TempDir dir_;
};

// The engine's ways of running: all on the calling thread, a few workers that must reuse
// their slots, and the default pool.
struct Shape {
  std::string name;
  unsigned workers;
  unsigned queue;
  std::size_t write_bytes = 0;
};
// Writes of an odd size end inside frames, chunks and headers alike.
const Shape kShapes[] = {{"inline", 1, 0},
                         {"three_workers_one_queued", 3, 1},
                         {"default", 0, 0},
                         {"two_workers_odd_writes", 2, 1, 4099}};

std::vector<SizeCase> engine_sizes() {
  std::vector<SizeCase> sizes = testing_support::boundary_sizes(C);
  sizes.push_back({"several_chunks", 7 * C + 4321});
  return sizes;
}

class EngineBoundaries : public testing::TestWithParam<std::tuple<SizeCase, Content>> {};

// The engine's container is the whole-file encoder's, byte for byte, under the same key;
// opened by the engine it gives the input back with what decode_container reports.
TEST_P(EngineBoundaries, SealsWhatTheEncoderSealsAndOpensItBack) {
  const auto& [size_case, content] = GetParam();
  const ByteVector input = testing_support::make_content(content, size_case.size, C);
  const auto encoded = encode_container(input, "report.txt");
  ASSERT_TRUE(encoded) << encoded.error().message();
  const Bytes expected = build_container_bytes(*encoded);
  const auto decoded = decode_container(expected, key_of(*encoded));
  ASSERT_TRUE(decoded);

  EngineFixture at;
  const UniqueFd source = at.source_with(input);
  const UniqueFd out = at.out_fd();
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    std::vector<std::uint64_t> progress;
    SealOptions options;
    options.workers = shape.workers;
    options.queue = shape.queue;
    options.write_bytes = shape.write_bytes;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      EXPECT_EQ(total, input.size());
      progress.push_back(done);
    };
    auto sealed = seal_file(source.get(), key_of(*encoded), "report.txt", out.get(), options);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->headers.header, encoded->header);
    EXPECT_EQ(progress.size(), encoded->header.chunkCount);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), input.size());
    EXPECT_TRUE(entries(at.out()).empty()) << "nothing is named before the commit";
    ASSERT_EQ(sealed->file.commit_new("report.txt.lumra"), true);
    EXPECT_TRUE(read_file(at.out() / "report.txt.lumra") == expected);

    const auto headers = seal_file_headers(source.get(), key_of(*encoded), "report.txt", options);
    ASSERT_TRUE(headers) << headers.error().message();
    EXPECT_EQ(headers->header, encoded->header);
    EXPECT_EQ(headers->outerHeader, encoded->outerHeader);
    EXPECT_EQ(headers->sealedInnerHeader, encoded->sealedInnerHeader);

    const UniqueFd container = open_or_throw(at.out() / "report.txt.lumra");
    auto opened = open_file(container.get(), key_of(*encoded), out.get(), options);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(read_all(opened->file.fd()) == input);
    EXPECT_EQ(opened->header, decoded->header);
    EXPECT_EQ(opened->safeName, decoded->safeName);
    EXPECT_EQ(opened->sniffedMime, decoded->sniffedMime);
    EXPECT_EQ(opened->dangerous, decoded->dangerous);
    fs::remove(at.out() / "report.txt.lumra");
  }
}

INSTANTIATE_TEST_SUITE_P(SizesAndContents, EngineBoundaries,
                         testing::Combine(testing::ValuesIn(engine_sizes()),
                                          testing::ValuesIn(testing_support::kAllContents)),
                         testing_support::SizeAndContentName());

// Every fault the decoder finds, the opener finds with the same error, and leaves no
// plaintext behind, whether frames are opened one by one or several at once.
TEST(OpenFile, EachTamperedRegionGivesItsErrorAndNoFile) {
  const testing_support::TamperBases bases = testing_support::make_tamper_bases();
  EngineFixture at;
  const UniqueFd out = at.out_fd();
  for (const testing_support::TamperCase& c : testing_support::tamper_cases(bases)) {
    SCOPED_TRACE(c.name);
    ContainerParts parts = ContainerParts::of(*c.base);
    const UniqueFd container = at.source_with(c.change(parts));
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(shape.name);
      EngineOptions options;
      options.workers = shape.workers;
      options.queue = shape.queue;
      EXPECT_EQ(failure_of(open_file(container.get(), parts.aes_key(), out.get(), options)),
                "content: " + c.expected);
      EXPECT_TRUE(entries(at.out()).empty());
    }
  }
}

// The upload's first pass may forbid gzip: the engine's headers are then the streaming
// sealer's under the same rule, and the stored container opens back.
TEST(SealFile, CompressionNotAllowedMatchesTheStreamingSealer) {
  const ByteVector input = text_content(3 * C + 77);
  const ByteVector key(32, 9);
  ContainerSealer sealer(*as_aes_key(key), chunk_count_for_size(input.size()), false);
  for (std::size_t at = 0; at < input.size(); at += C) {
    ASSERT_TRUE(sealer.seal_next(std::span(input).subspan(at, std::min(C, input.size() - at))));
  }
  const auto expected = std::move(sealer).finish("notes.txt", input.size());
  ASSERT_TRUE(expected);

  EngineFixture at;
  const UniqueFd source = at.source_with(input);
  const UniqueFd out = at.out_fd();
  SealOptions options;
  options.allow_compression = false;
  const auto headers = seal_file_headers(source.get(), *as_aes_key(key), "notes.txt", options);
  ASSERT_TRUE(headers) << headers.error().message();
  EXPECT_EQ(headers->header.compressionAlg, "none");
  EXPECT_EQ(headers->header, expected->header);
  EXPECT_EQ(headers->sealedInnerHeader, expected->sealedInnerHeader);

  auto sealed = seal_file(source.get(), *as_aes_key(key), "notes.txt", out.get(), options);
  ASSERT_TRUE(sealed) << sealed.error().message();
  const auto opened = decode_container(read_all(sealed->file.fd()), *as_aes_key(key));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->plaintext == input);
}

// With frames opened out of order on several threads, the answer is still the first
// fault in index order.
TEST(OpenFile, TheFirstFaultInIndexOrderWins) {
  auto encoded = encode_container(random_content(12 * C, 4), "a.bin");
  ASSERT_TRUE(encoded);
  ContainerParts parts = ContainerParts::of(*encoded);
  parts.frames[3][100] ^= 1;
  parts.relist_frame(3);
  Bytes file = testing_support::assemble(parts);
  file[testing_support::frame_start(parts, 9) + 50] ^= 1;  // unlisted: a digest mismatch
  file[testing_support::frame_start(parts, 10) + 2] ^= 1;
  EngineFixture at;
  const UniqueFd container = at.source_with(file);
  const UniqueFd out = at.out_fd();
  EngineOptions options;
  options.workers = 8;
  options.queue = 8;
  for (int attempt = 0; attempt < 20; ++attempt) {
    EXPECT_EQ(error_of(open_file(container.get(), parts.aes_key(), out.get(), options)),
              "chunk 3 AES-GCM authentication failed");
  }
  EXPECT_TRUE(entries(at.out()).empty());
}

TEST(OpenFile, WrongKeyAndHeaderFaultsComeBeforeAnyOutput) {
  auto encoded = encode_container(text_content(3000), "a.txt");
  ASSERT_TRUE(encoded);
  EngineFixture at;
  const UniqueFd container = at.source_with(build_container_bytes(*encoded));
  const ByteVector wrong(32, 7);
  // The container itself as the folder, which cannot take files: the refusal must come
  // before a staged file is tried.
  EXPECT_EQ(failure_of(open_file(container.get(), *as_aes_key(wrong), container.get())),
            "content: inner header authentication failed");
}

// A source that shrinks while it is read, and one whose reads fail: no container is left.
TEST(SealFile, ASourceThatFailsMidwayLeavesNothing) {
  const ByteVector input = random_content(24 * C, 5);
  const ByteVector key(32, 3);
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    EngineFixture at;
    const UniqueFd source = at.source_with(input);
    const UniqueFd out = at.out_fd();
    SealOptions options;
    options.workers = shape.workers;
    options.queue = shape.queue;
    // At most 16 chunks are read ahead of the one written: those past 20 MiB are read
    // only after the cut.
    options.progress = [&](std::uint64_t done, std::uint64_t) {
      if (done == 2 * C) {
        ASSERT_EQ(::truncate(at.source().c_str(), 20 * C), 0);
      }
    };
    EXPECT_EQ(failure_of(seal_file(source.get(), *as_aes_key(key), "a.bin", out.get(), options)),
              "input: I/O error: file changed size while it was read");
    EXPECT_TRUE(entries(at.out()).empty());
  }

  EngineFixture at;
  write_file(at.source(), input);
  const UniqueFd write_only(::open(at.source().c_str(), O_WRONLY | O_CLOEXEC));
  const UniqueFd out = at.out_fd();
  EXPECT_EQ(failure_of(seal_file(write_only.get(), *as_aes_key(key), "a.bin", out.get())),
            "input: I/O error: Bad file descriptor (os error 9)");
  EXPECT_TRUE(entries(at.out()).empty());
}

// A source that grows while it is read is refused as one that shrinks, whether the growth
// fills its last chunk or starts a new one, for the container and for the headers alone;
// sealing the bytes it had at first would report a file done that is not.
TEST(SealFile, ASourceThatGrowsMidwayIsRefused) {
  const ByteVector key(32, 3);
  struct Growth {
    std::string name;
    std::uint64_t size;
    std::size_t added;
  };
  const Growth growths[] = {{"one_byte_into_the_last_chunk", 24 * C - 10, 1},
                            {"one_byte_past_whole_chunks", 24 * C, 1},
                            {"a_chunk", 24 * C + 5, C}};
  for (const Growth& growth : growths) {
    for (const Shape& shape : kShapes) {
      for (const bool headers_only : {false, true}) {
        SCOPED_TRACE(growth.name + " " + shape.name + (headers_only ? " headers" : " container"));
        EngineFixture at;
        const UniqueFd source = at.source_with(random_content(growth.size, 9));
        const UniqueFd out = at.out_fd();
        SealOptions options;
        options.workers = shape.workers;
        options.queue = shape.queue;
        // As above, the last chunks are read only after the growth.
        options.progress = [&](std::uint64_t done, std::uint64_t) {
          if (done != 2 * C) return;
          std::ofstream appended(at.source(), std::ios::binary | std::ios::app);
          appended << std::string(growth.added, 'x');
          ASSERT_TRUE(appended.flush());
        };
        const std::string failure =
            headers_only
                ? failure_of(seal_file_headers(source.get(), *as_aes_key(key), "a.bin", options))
                : failure_of(
                      seal_file(source.get(), *as_aes_key(key), "a.bin", out.get(), options));
        EXPECT_EQ(failure, "input: I/O error: file changed size while it was read");
        EXPECT_TRUE(entries(at.out()).empty());
      }
    }
  }
}

TEST(OpenFile, AContainerThatShrinksMidwayLeavesNothing) {
  auto encoded = encode_container(random_content(24 * C, 6), "a.bin");
  ASSERT_TRUE(encoded);
  EngineFixture at;
  const UniqueFd container = at.source_with(build_container_bytes(*encoded));
  const UniqueFd out = at.out_fd();
  EngineOptions options;
  options.workers = 2;
  options.progress = [&](std::uint64_t done, std::uint64_t) {
    if (done == 2 * C) {
      ASSERT_EQ(::truncate(at.source().c_str(), 20 * C), 0);
    }
  };
  EXPECT_EQ(failure_of(open_file(container.get(), key_of(*encoded), out.get(), options)),
            "content: truncated .lumra container");
  EXPECT_TRUE(entries(at.out()).empty());
}

// Only regular files are sealed: the type comes from the descriptor, and a link at the
// path is not followed.
TEST(SealFile, RefusesWhatIsNotARegularFile) {
  EngineFixture at;
  const ByteVector key(32, 3);
  const UniqueFd out = at.out_fd();
  const UniqueFd folder = at.out_fd();
  EXPECT_EQ(failure_of(seal_file(folder.get(), *as_aes_key(key), "x", out.get())),
            "input: I/O error: not a regular file");

  write_file(at.source(), text_content(100));
  const fs::path link = at.out().parent_path() / "link.bin";
  fs::create_symlink(at.source(), link);
  const fs::path fifo = at.out().parent_path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(open_regular_file(link)),
            "I/O error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(error_of(open_regular_file(fifo)), "I/O error: not a regular file");
  EXPECT_TRUE(entries(at.out()).empty());
}

// A source of more than 4096 chunks is refused from its size alone, before a byte is read
// or a file made.
TEST(SealFile, RefusesMoreThan4096ChunksUnread) {
  EngineFixture at;
  {
    const UniqueFd sparse(::open(at.source().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(sparse.get(), static_cast<off_t>(kMaxInputBytes + 1)), 0);
  }
  const UniqueFd source = open_or_throw(at.source());
  const UniqueFd out = at.out_fd();
  const ByteVector key(32, 3);
  EXPECT_EQ(failure_of(seal_file(source.get(), *as_aes_key(key), "big.bin", out.get())),
            "content: file too large: needs 4097 chunks (max 4096)");
  EXPECT_EQ(error_of(seal_file_headers(source.get(), *as_aes_key(key), "big.bin")),
            "file too large: needs 4097 chunks (max 4096)");
  EXPECT_TRUE(entries(at.out()).empty());
}

// A destination that stops taking bytes halfway leaves nothing behind, for a stored
// container (frames written in place), a gzip one (frames moved behind the header) and a
// plaintext.
TEST(FileEngine, AFullDestinationLeavesNothing) {
  const ByteVector key(32, 3);
  for (const Content content : {Content::Random, Content::Compressible}) {
    SCOPED_TRACE(content_name(content));
    const ByteVector input = testing_support::make_content(content, 12 * C, C);
    auto encoded = encode_container(input, "a.bin");
    ASSERT_TRUE(encoded);
    const Bytes container_bytes = build_container_bytes(*encoded);
    EngineFixture at;
    const UniqueFd source = at.source_with(input);
    write_file(at.out().parent_path() / "a.lumra", container_bytes);
    const UniqueFd container = open_or_throw(at.out().parent_path() / "a.lumra");
    const UniqueFd out = at.out_fd();
    // Under a third of what either the container or the plaintext needs.
    const FileSizeLimit limit(container_bytes.size() / 3);
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(shape.name);
      SealOptions options;
      options.workers = shape.workers;
      options.queue = shape.queue;
      EXPECT_EQ(failure_of(seal_file(source.get(), *as_aes_key(key), "a.bin", out.get(), options)),
                "output: I/O error: File too large (os error 27)");
      EXPECT_EQ(failure_of(open_file(container.get(), key_of(*encoded), out.get(), options)),
                "output: I/O error: File too large (os error 27)");
      EXPECT_TRUE(entries(at.out()).empty());
    }
  }
}

// A destination with room for a gzip container but not for the same file stored: the
// frames sealed without gzip while chunk 0's gzip trial runs fail to be written, and the
// container the trial asks for is made all the same.
TEST(SealFile, ADestinationWithRoomOnlyForTheGzipContainerTakesIt) {
  const ByteVector input = testing_support::make_content(Content::Compressible, 12 * C, C);
  const auto encoded = encode_container(input, "a.bin");
  ASSERT_TRUE(encoded);
  const Bytes expected = build_container_bytes(*encoded);
  ASSERT_LT(expected.size(), C);
  EngineFixture at;
  const UniqueFd source = at.source_with(input);
  const UniqueFd out = at.out_fd();
  const FileSizeLimit limit(expected.size());
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    SealOptions options;
    options.workers = shape.workers;
    options.queue = shape.queue;
    auto sealed = seal_file(source.get(), key_of(*encoded), "a.bin", out.get(), options);
    ASSERT_TRUE(sealed) << sealed.error().message();
    ASSERT_EQ(sealed->file.commit_new("a.bin.lumra"), true);
    EXPECT_TRUE(read_file(at.out() / "a.bin.lumra") == expected);
    fs::remove(at.out() / "a.bin.lumra");
  }
}

const ByteVector kTmpfsKey(32, 3);

// Seals `input` into a tmpfs of `size` bytes, in a mount namespace of the test's own;
// `report` says what came of it there. None when this system makes no such namespace.
std::optional<std::string> seal_into_tmpfs(
    const ByteVector& input, std::uint64_t size,
    const std::function<std::string(const fs::path&, Result<SealedFile, EngineError>&)>& report) {
  TempDir dir;
  const fs::path small = dir.path() / "small";
  fs::create_directory(small);
  write_file(dir.path() / "source.bin", input);
  const std::string mount_options = "size=" + std::to_string(size);
  return testing_support::run_with_private_mounts(
      [&] { return ::mount("tmpfs", small.c_str(), "tmpfs", 0, mount_options.c_str()) == 0; },
      [&]() -> std::string {
        const UniqueFd source = open_or_throw(dir.path() / "source.bin");
        auto out = open_folder(small);
        if (!out) return "no folder: " + out.error().message();
        auto sealed = seal_file(source.get(), *as_aes_key(kTmpfsKey), "a.bin", out->get());
        return report(small, sealed);
      });
}

// The same on a real full file system: a small tmpfs.
TEST(FileEngine, ANoSpaceFileSystemLeavesNothing) {
  const auto answer =
      seal_into_tmpfs(random_content(8 * C, 8), 3 * C,
                      [](const fs::path& small, Result<SealedFile, EngineError>& sealed) {
                        std::string report = failure_of(sealed);
                        for (const std::string& name : entries(small)) report += " left " + name;
                        return report;
                      });
  if (!answer) GTEST_SKIP() << "this system makes no private mount namespace";
  // A sanitizer's own thread rules out the fork.
  if (answer->starts_with("other threads")) GTEST_SKIP() << *answer;
  EXPECT_EQ(*answer, "output: I/O error: No space left on device (os error 28)");
}

// A gzip container's frames are written before its header's length is known; a file
// system with room for the container and little more still takes it whole.
TEST(FileEngine, AGzipContainerNeedsNoRoomBeyondItsOwn) {
  // Text first, so gzip is kept, then random chunks that gzip cannot shrink.
  const ByteVector input =
      testing_support::make_content(Content::CompressibleThenRandom, 10 * C, C);
  const auto encoded = encode_container(input, "a.bin");
  ASSERT_TRUE(encoded);
  ASSERT_TRUE(encoded->header.compressionAlg == kCompressionGzip);
  const std::uint64_t container_size = build_container_bytes(*encoded).size();
  ASSERT_GT(container_size, 9 * C);
  const auto answer = seal_into_tmpfs(
      input, container_size + 64 * 1024,
      [&](const fs::path& small, Result<SealedFile, EngineError>& sealed) -> std::string {
        if (!sealed) return failure_of(sealed);
        if (auto named = sealed->file.commit_new("a.bin.lumra"); !named || !*named) {
          return "not named";
        }
        const auto opened =
            decode_container(read_file(small / "a.bin.lumra"), *as_aes_key(kTmpfsKey));
        if (!opened) return "does not open: " + opened.error().message();
        std::string report = opened->plaintext == input ? "sealed" : "another plaintext";
        for (const std::string& name : entries(small)) report += " " + name;
        return report;
      });
  if (!answer) GTEST_SKIP() << "this system makes no private mount namespace";
  if (answer->starts_with("other threads")) GTEST_SKIP() << *answer;
  EXPECT_EQ(*answer, "sealed a.bin.lumra");
}

TEST(StagedFile, CommitsOnceUnderANewOrAReplacedName) {
  TempDir dir;
  const UniqueFd folder = *open_folder(dir.path());
  write_file(dir.path() / "taken", testing_support::bytes_of("old"));
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "unnamed");
    const auto make = [&] {
      auto staged =
          hidden ? StagedFile::create_hidden(folder.get()) : StagedFile::create(folder.get());
      if (!staged) throw std::runtime_error(staged.error().message());
      EXPECT_EQ(::pwrite(staged->fd(), "new", 3, 0), 3);
      return std::move(*staged);
    };
    {
      StagedFile staged = make();
      struct stat status {};
      ASSERT_EQ(::fstat(staged.fd(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0600u);
      EXPECT_EQ(staged.commit_new("taken"), false);
      EXPECT_EQ(text_of(read_file(dir.path() / "taken")), "old");
      EXPECT_EQ(staged.commit_new("fresh"), true);
      EXPECT_EQ(text_of(read_file(dir.path() / "fresh")), "new");
      EXPECT_EQ(error_of(staged.commit_new("again")), "bad input: staged file already committed");
    }
    {
      StagedFile staged = make();
      ASSERT_TRUE(staged.commit_replacing("fresh"));
      EXPECT_EQ(text_of(read_file(dir.path() / "fresh")), "new");
    }
    {
      StagedFile staged = make();
      const std::string_view names[] = {"", ".", "..", "a/b", "../up", std::string_view("a\0b", 3)};
      for (const std::string_view name : names) {
        EXPECT_EQ(error_of(staged.commit_new(name)), "bad input: not a single file name") << name;
      }
    }
    fs::remove(dir.path() / "fresh");
    // The uncommitted staged files went without a trace.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
  }
}

// exFAT, as on a USB stick, has no hard links, no unnamed files and, through its FUSE
// driver, no exclusive rename: a staged file still takes a new name without replacing one,
// and replaces one when asked.
TEST(StagedFile, CommitsOnAFileSystemWithoutHardLinks) {
  const testing_support::ExfatImage stick;
  TempDir dir;
  const auto answer = stick.run_mounted_at(dir.path(), [&]() -> std::string {
    std::string report;
    const auto note = [&](std::string_view what) { report += std::string(what) + "; "; };
    write_file(dir.path() / "taken", testing_support::bytes_of("old"));
    auto folder = open_folder(dir.path());
    if (!folder) return "no folder: " + folder.error().message();
    for (const std::string_view target : {"taken", "fresh"}) {
      auto staged = StagedFile::create(folder->get());
      if (!staged) return "not staged: " + staged.error().message();
      if (::pwrite(staged->fd(), "new", 3, 0) != 3) return "not written";
      const auto committed = staged->commit_new(target);
      if (!committed) return "commit failed: " + committed.error().message();
      note(std::string(target) + (*committed ? " named" : " taken"));
    }
    {
      auto staged = StagedFile::create(folder->get());
      if (!staged || ::pwrite(staged->fd(), "newer", 5, 0) != 5) return "not staged";
      if (auto replaced = staged->commit_replacing("fresh"); !replaced)
        return "replacing failed: " + replaced.error().message();
    }
    note("taken: " + std::string(text_of(read_file(dir.path() / "taken"))));
    note("fresh: " + std::string(text_of(read_file(dir.path() / "fresh"))));
    for (const std::string& name : entries(dir.path())) note("entry " + name);
    return report;
  });
  if (!answer) GTEST_SKIP() << answer.error();
  EXPECT_EQ(*answer,
            "taken taken; fresh named; taken: old; fresh: newer; entry fresh; entry taken; ");
}

}  // namespace
}  // namespace lumra::core
