#include "lumra/core/container/decoder.h"

#include <algorithm>
#include <cstdint>

#include "frame_open.h"
#include "huge_pages.h"
#include "inner_header_sizes.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/container/inner_header_reader.h"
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

Result<void, ContainerError> ChunkDecoder::check_turn() const {
  if (finished_) return unexpected(out_of_turn("decoder already finished"));
  if (chunks_pushed_ >= header_.chunkCount)
    return unexpected(out_of_turn("more chunks than chunkCount"));
  return {};
}

// Every check of the frame comes before the decoder's own counters change; a refused
// frame leaves `out` as it was.
Result<void, ContainerError> ChunkDecoder::append_frame(std::span<const std::uint8_t> frame,
                                                        Bytes& out) {
  if (auto turn = check_turn(); !turn) return turn;
  // At most 4096 chunks: the index fits in 32 bits.
  const auto index = static_cast<std::uint32_t>(chunks_pushed_);
  auto nonce = check_frame(header_, key(), index, frame);
  if (!nonce) return unexpected(std::move(nonce.error()));

  const std::size_t start = out.size();
  out.resize(start + chunk_plaintext_size(header_, index));
  const auto chunk = std::span(out).subspan(start);
  // A gzip payload is decrypted into room of the decoder's own, kept for the next frame.
  if (header_.compressionAlg == kCompressionGzip) {
    payload_.resize(frame.size() - kFrameOverheadBytes);
  }
  auto opened = open_checked_frame(header_, key(), index, *nonce, frame, payload_, chunk);
  if (opened) opened = accept_chunk(chunk);
  if (!opened) out.resize(start);
  return opened;
}

Result<void, ContainerError> ChunkDecoder::accept_chunk(std::span<const std::uint8_t> plaintext) {
  if (auto turn = check_turn(); !turn) return turn;
  // Cannot happen once every chunk has its expected size; kept so that no header can
  // make the decoder hand out more than originalSize bytes.
  if (plaintext.size() > header_.originalSize - bytes_decoded_) {
    return unexpected(ContainerError::plain(Kind::DecompressionLimit));
  }
  bytes_decoded_ += plaintext.size();
  plaintext_hash_.update(plaintext);
  ++chunks_pushed_;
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

FileVerdict judge_decoded_file(std::string_view recorded_name, std::span<const std::uint8_t> head) {
  FileVerdict verdict{sanitize_filename(recorded_name), std::string(sniff_mime(head)), false};
  verdict.dangerous =
      has_blocked_extension(verdict.safeName) || is_dangerous_mime(verdict.sniffedMime);
  return verdict;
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
  FileVerdict verdict = judge_decoded_file(checked.originalFilename, file.plaintext);
  file.safeName = std::move(verdict.safeName);
  file.sniffedMime = std::move(verdict.sniffedMime);
  file.dangerous = verdict.dangerous;
  drop_decoder(std::move(decoder));
  return file;
}

}  // namespace lumra::core
