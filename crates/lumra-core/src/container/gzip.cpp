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

}  // namespace

// libdeflate writes exactly the fixed header at level 6 (no name, time 0, XFL 0, OS 255)
// and is deterministic, so its member is used as it comes.
Result<Bytes, ContainerError> gzip_compress(std::span<const std::uint8_t> bytes) {
  const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  if (!compressor) return unexpected(gzip_error("out of memory for the gzip compressor"));
  Bytes member(libdeflate_gzip_compress_bound(compressor.get(), bytes.size()));
  const std::size_t written = libdeflate_gzip_compress(compressor.get(), bytes.data(), bytes.size(),
                                                       member.data(), member.size());
  if (written == 0) return unexpected(gzip_error("gzip output exceeded its bound"));
  member.resize(written);
  return member;
}

}  // namespace lumra::core
