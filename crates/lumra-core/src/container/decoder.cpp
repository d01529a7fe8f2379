#include "lumra/core/container/decoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "big_endian.h"
#include "inner_header_sizes.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/container/gunzip.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/container/nonce.h"
#include "lumra/core/container/outer_header.h"
#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/safety/mime.h"

namespace lumra::core {
namespace {

using Kind = ContainerError::Kind;

ContainerError out_of_turn(std::string text) {
  return ContainerError::with_text(Kind::BadInput, std::move(text));
}

// The first write to each 4 KiB page of a fresh buffer costs a page fault; for a whole
// file's output those faults can cost more than decrypting it. Asking for transparent
// huge pages (granted where the kernel's policy is "madvise" or "always") cuts them up to
// 512-fold. Only a hint: where it is refused, nothing changes.
void prefer_huge_pages(const Bytes& buffer) noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Room for `more` bytes at the end of a whole file's output. originalSize is not trusted
// for one allocation up front (a gzip container may claim far more than it holds), so the
// buffer grows by doubling as chunks pass, never past the declared size.
void make_room(Bytes& out, std::uint64_t more, std::uint64_t declared_size) {
  if (out.capacity() - out.size() >= more) return;
  Bytes grown;
  grown.reserve(std::max<std::uint64_t>(
      out.size() + more, std::min<std::uint64_t>(2 * out.capacity(), declared_size)));
  // Before the copy: the hint only helps pages not yet touched.
  prefer_huge_pages(grown);
  grown.insert(grown.end(), out.begin(), out.end());
  out.swap(grown);
}

}  // namespace

ChunkDecoder::ChunkDecoder(InnerHeader header, AesKey key)
    : header_(std::move(header)), key_(key) {}

Result<Bytes, ContainerError> ChunkDecoder::push_frame(std::span<const std::uint8_t> frame) {
  Bytes plaintext;
  if (auto ok = append_frame(frame, plaintext); !ok) return unexpected(std::move(ok.error()));
  return plaintext;
}

// Cheap size checks and the digest come before any decryption, decryption before any
// decompression; nothing is changed until the frame has passed them all.
Result<void, ContainerError> ChunkDecoder::append_frame(std::span<const std::uint8_t> frame,
                                                        Bytes& out) {
  if (finished_) return unexpected(out_of_turn("decoder already finished"));
  if (chunks_pushed_ >= header_.chunkCount)
    return unexpected(out_of_turn("more chunks than chunkCount"));
  // At most 4096 chunks: the index fits in 32 bits.
  const auto index = static_cast<std::uint32_t>(chunks_pushed_);
  if (frame.size() < kFrameOverheadBytes || frame.size() > frame_cap(header_) ||
      frame.size() != header_.chunkFrameSizes[index]) {
    return unexpected(ContainerError::chunk(Kind::FrameSize, index));
  }
  if (!constant_time_equal(sha256_hex(frame), header_.ciphertextHashList[index])) {
    return unexpected(ContainerError::chunk(Kind::HashMismatch, index));
  }
  if (load_big_endian<kFrameIndexBytes>(frame.data()) != index) {
    return unexpected(ContainerError::chunk(Kind::IndexMismatch, index));
  }
  const std::size_t start = out.size();
  auto appended = append_payload(index, frame, out);
  // Cannot happen once every chunk has its expected size; kept so that no header can
  // make the decoder hand out more than originalSize bytes.
  if (appended && out.size() - start > header_.originalSize - bytes_decoded_) {
    appended = unexpected(ContainerError::plain(Kind::DecompressionLimit));
  }
  if (!appended) {
    out.resize(start);
    return appended;
  }
  const auto plaintext = std::span(out).subspan(start);
  bytes_decoded_ += plaintext.size();
  plaintext_hash_.update(plaintext);
  ++chunks_pushed_;
  return {};
}

Result<void, ContainerError> ChunkDecoder::append_payload(std::uint32_t index,
                                                          std::span<const std::uint8_t> frame,
                                                          Bytes& out) const {
  const GcmNonce nonce = derive_chunk_nonce(key(), index);
  if (!std::equal(nonce.begin(), nonce.end(), frame.begin() + kFrameIndexBytes)) {
    return unexpected(ContainerError::chunk(Kind::NonceMismatch, index));
  }
  const auto index_bytes = frame.first(kFrameIndexBytes);
  const auto sealed = frame.subspan(kFramePrefixBytes);
  const std::uint64_t expected = chunk_plaintext_size(header_, index);
  const auto size_mismatch = [&] {
    return unexpected(ContainerError::chunk(Kind::DecodedSizeMismatch, index));
  };

  if (header_.compressionAlg == kCompressionGzip) {
    auto payload = aes_gcm_open(key(), nonce, index_bytes, sealed);
    if (!payload) return unexpected(ContainerError::chunk(Kind::ChunkAuth, index));
    auto plaintext = gunzip_bounded(*payload, std::min(expected, 2 * header_.chunkSize));
    if (!plaintext) return unexpected(std::move(plaintext.error()));
    if (plaintext->size() != expected) return size_mismatch();
    if (out.empty()) {
      out = std::move(*plaintext);
    } else {
      out.insert(out.end(), plaintext->begin(), plaintext->end());
    }
    return {};
  }
  // Stored chunks are decrypted in place at the end of the output.
  const std::size_t length = sealed.size() - kGcmTagBytes;
  out.resize(out.size() + length);
  if (!aes_gcm_open_into(key(), nonce, index_bytes, sealed, std::span(out).last(length))) {
    return unexpected(ContainerError::chunk(Kind::ChunkAuth, index));
  }
  if (length != expected) return size_mismatch();
  return {};
}

Result<void, ContainerError> ChunkDecoder::finish_decoder() {
  if (finished_) return unexpected(out_of_turn("decoder already finished"));
  if (chunks_pushed_ != header_.chunkCount)
    return unexpected(ContainerError::plain(Kind::Truncated));
  if (bytes_decoded_ != header_.originalSize) {
    return unexpected(ContainerError::invalid_header(HeaderFault::DecodedSizeMismatch));
  }
  finished_ = true;
  if (!constant_time_equal(hex_lower_32(plaintext_hash_.finish()), header_.fileRootHash)) {
    return unexpected(ContainerError::plain(Kind::RootHashMismatch));
  }
  return {};
}

void drop_decoder(ChunkDecoder&& decoder) noexcept {
  const ChunkDecoder ending = std::move(decoder);
}

Result<DecodedFile, ContainerError> decode_container(std::span<const std::uint8_t> bytes,
                                                     AesKey key) {
  auto outer = parse_outer_header(bytes);
  if (!outer) return unexpected(std::move(outer.error()));
  const std::uint64_t frames_start = kOuterHeaderBytes + outer->innerHeaderLength;
  const std::uint64_t container_size = frames_start + outer->totalEncryptedSize;
  if (bytes.size() < container_size) return unexpected(ContainerError::plain(Kind::Truncated));
  if (bytes.size() > container_size) return unexpected(ContainerError::plain(Kind::TrailingBytes));

  auto header = open_inner_header(key, bytes.first(kOuterHeaderBytes),
                                  bytes.subspan(kOuterHeaderBytes, outer->innerHeaderLength));
  if (!header) return unexpected(std::move(header.error()));
  ChunkDecoder decoder(std::move(*header), key);
  const InnerHeader& checked = decoder.header();

  DecodedFile file;
  // Stored chunks fill exactly the stored bytes; gzip ones start from there.
  make_room(file.plaintext, std::min(checked.originalSize, outer->totalEncryptedSize),
            checked.originalSize);
  std::size_t at = frames_start;
  for (std::uint64_t i = 0; i < checked.chunkCount; ++i) {
    make_room(file.plaintext, chunk_plaintext_size(checked, i), checked.originalSize);
    const std::uint64_t frame_size = checked.chunkFrameSizes[i];
    if (auto ok = decoder.append_frame(bytes.subspan(at, frame_size), file.plaintext); !ok) {
      return unexpected(std::move(ok.error()));
    }
    at += frame_size;
  }
  if (auto ok = decoder.finish_decoder(); !ok) return unexpected(std::move(ok.error()));

  file.header = checked;
  file.safeName = sanitize_filename(checked.originalFilename);
  file.sniffedMime = std::string(sniff_mime(file.plaintext));
  file.dangerous = has_blocked_extension(file.safeName) || is_dangerous_mime(file.sniffedMime);
  drop_decoder(std::move(decoder));
  return file;
}

}  // namespace lumra::core
