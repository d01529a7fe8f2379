#include "lumra/core/container/gzip.h"

#include <libdeflate.h>

#include <memory>

#include "lumra/core/container/constants.h"

namespace lumra::core {
namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* compressor) const noexcept {
    libdeflate_free_compressor(compressor);
  }
};

ContainerError gzip_error(std::string text) {
  return ContainerError::with_text(ContainerError::Kind::Io, std::move(text));
}

// A compressor holds several hundred KiB of tables; one per thread is made once and
// reused for every chunk that thread compresses. It goes when the thread ends.
libdeflate_compressor* thread_compressor() {
  thread_local const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  return compressor.get();
}

constexpr std::string_view kNoCompressor = "out of memory for the gzip compressor";

}  // namespace

std::size_t gzip_member_bound(std::size_t size) {
  // libdeflate answers the bound of any compressor when given none.
  return libdeflate_gzip_compress_bound(nullptr, size);
}

// libdeflate writes exactly the fixed header at level 6 (no name, time 0, XFL 0, OS 255)
// and is deterministic, so its member is used as it comes.
Result<std::size_t, ContainerError> gzip_compress_into(std::span<const std::uint8_t> bytes,
                                                       std::span<std::uint8_t> member) {
  libdeflate_compressor* compressor = thread_compressor();
  if (compressor == nullptr) return unexpected(gzip_error(std::string(kNoCompressor)));
  const std::size_t written = libdeflate_gzip_compress(compressor, bytes.data(), bytes.size(),
                                                       member.data(), member.size());
  if (written == 0) return unexpected(gzip_error("gzip output exceeded its bound"));
  return written;
}

Result<Bytes, ContainerError> gzip_compress(std::span<const std::uint8_t> bytes) {
  Bytes member(gzip_member_bound(bytes.size()));
  return gzip_compress_into(bytes, member).map([&](std::size_t length) {
    member.resize(length);
    return std::move(member);
  });
}

}  // namespace lumra::core
