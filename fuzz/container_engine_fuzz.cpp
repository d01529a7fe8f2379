// The file engine's opening against the whole-file decoder: containers sealed from fuzzed
// parts under the seed key (see sealed_parts_input.h) are opened by decode_container in
// memory, and from a file by open_file, inline and on the worker pool (and a byte short or
// long), and frame by frame by open_frame_stream, as a download feeds it. Every way must
// give the decoder's verdict: the same plaintext, name, type and danger flag, or the same
// first fault, on the content side.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "container_fuzz_key.h"
#include "lumra/core/container/decoder.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/container/outer_header.h"
#include "lumra/core/engine/open_file.h"
#include "lumra/core/engine/open_stream.h"
#include "sealed_parts_input.h"

namespace {

using namespace lumra;
using core::Bytes;
using core::ContainerError;
using core::DecodedFile;
using core::EngineError;

// A folder of its own for the staged outputs, which are unnamed and so leave nothing in
// it; removed when the run ends.
class OutputFolder {
 public:
  OutputFolder() {
    std::string path = (std::filesystem::temp_directory_path() / "lumra-engine-fuzz-XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    path_ = path;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) std::abort();
  }
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  ~OutputFolder() {
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The container as a regular file in memory.
int file_of(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("container", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  return fd;
}

Bytes read_whole(int fd, std::uint64_t size) {
  Bytes out(size);
  if (::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
  return out;
}

// A failure must be the decoder's, and a refused container's.
void expect_same_fault(const Result<DecodedFile, ContainerError>& decoded,
                       const EngineError& error) {
  if (decoded || error.side != EngineError::Side::Content || error.error != decoded.error()) {
    __builtin_trap();
  }
}

void open_from_file(int container_fd, const OutputFolder& out,
                    const Result<DecodedFile, ContainerError>& decoded, unsigned workers) {
  core::EngineOptions options;
  options.workers = workers;
  options.queue = 1;
  const auto opened = core::open_file(container_fd, fuzz::container_key(), out.fd(), options);
  if (!opened) return expect_same_fault(decoded, opened.error());
  if (!decoded || opened->header != decoded->header || opened->safeName != decoded->safeName ||
      opened->sniffedMime != decoded->sniffedMime || opened->dangerous != decoded->dangerous ||
      read_whole(opened->file.fd(), opened->header.originalSize) != decoded->plaintext) {
    __builtin_trap();
  }
}

// The frames handed over one at a time, as a download receives them.
void open_as_stream(std::span<const std::uint8_t> file,
                    const Result<DecodedFile, ContainerError>& decoded) {
  const auto outer = core::parse_outer_header(file);
  if (!outer) return;
  const auto headers_end = core::kOuterHeaderBytes + std::uint64_t{outer->innerHeaderLength};
  if (file.size() != headers_end + outer->totalEncryptedSize) return;
  auto header =
      core::open_inner_header(fuzz::container_key(), file.first(core::kOuterHeaderBytes),
                              file.subspan(core::kOuterHeaderBytes, outer->innerHeaderLength));
  if (!header) return;
  std::vector<std::uint64_t> frame_at;
  for (std::uint64_t at = headers_end; const std::uint64_t size : header->chunkFrameSizes) {
    frame_at.push_back(at);
    at += size;
  }
  const core::FrameSource next_frame =
      [&](std::uint32_t index, std::span<std::uint8_t> room,
          const core::FrameArrival&) -> Result<std::size_t, ContainerError> {
    const auto frame = file.subspan(frame_at[index], room.size());
    std::copy(frame.begin(), frame.end(), room.begin());
    return frame.size();
  };
  Bytes plaintext;
  const core::ChunkSink take_chunk =
      [&](std::uint32_t, std::span<const std::uint8_t> chunk) -> Result<void, ContainerError> {
    plaintext.insert(plaintext.end(), chunk.begin(), chunk.end());
    return {};
  };
  core::EngineOptions options;
  options.workers = 3;
  options.queue = 1;
  const auto opened = core::open_frame_stream(std::move(*header), fuzz::container_key(), next_frame,
                                              take_chunk, options);
  if (!opened) return expect_same_fault(decoded, opened.error());
  if (!decoded || plaintext != decoded->plaintext) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const OutputFolder out;
  const auto container =
      fuzz::assemble_sealed_parts(fuzz::read_sealed_parts(std::span(data, size)));
  if (!container) return 0;
  const auto decoded = core::decode_container(container->file, fuzz::container_key());
  const int fd = file_of(container->file);
  for (const unsigned workers : {1u, 3u}) open_from_file(fd, out, decoded, workers);
  ::close(fd);
  open_as_stream(container->file, decoded);

  // A file a byte short of its container, or a byte longer, is refused by the engine's own
  // size checks, which must agree with the decoder's.
  Bytes cut(container->file.begin(), container->file.end() - 1);
  Bytes extended = container->file;
  extended.push_back(0);
  for (const Bytes* changed : {&cut, &extended}) {
    const int changed_fd = file_of(*changed);
    open_from_file(changed_fd, out, core::decode_container(*changed, fuzz::container_key()), 1);
    ::close(changed_fd);
  }
  return 0;
}
