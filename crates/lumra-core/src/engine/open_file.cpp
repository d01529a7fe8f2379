/*
 * Decrypts a whole container file into a staged output file, checking both headers against the
 * file's size before any frame is read. read_headers yields the inner header and the offset where
 * frames begin, and FileOpener turns these into one offset per frame. It then runs a three-stage
 * pipeline over the chunks. One thread reads each frame into its slot, workers check, decrypt and
 * write each chunk at its own place in the output, and the calling thread hands chunks to the
 * decoder in index order. Only after the decoder finishes does open_file judge the name and first
 * bytes and hand out the staged file.
 */
#include "lumra/core/engine/open_file.h"

#include <algorithm>
#include <vector>

#include "../container/inner_header_sizes.h"
#include "chunk_pipeline.h"
#include "file_io.h"
#include "lumra/core/container/constants.h"
#include "lumra/core/container/decoder.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/container/outer_header.h"
#include "lumra/core/safety/mime.h"
#include "open_slots.h"

namespace lumra::core {
namespace {

using Kind = ContainerError::Kind;

// Stages of a frame: read in order, checked and opened and written on the workers, then
// taken by the decoder in order.
enum Stage : unsigned { kRead, kOpen, kTake };

// Failures in the container's contents, kept apart from failures reading the input or writing the
// output.
EngineError content(ContainerError error) {
  return EngineError::content(std::move(error));
}
EngineError truncated() {
  return content(ContainerError::plain(Kind::Truncated));
}

// Reads `out` at `offset`; a container that ends before it is truncated.
Result<void, EngineError> read_container(int fd, std::span<std::uint8_t> out,
                                         std::uint64_t offset) {
  auto read = read_at(fd, out, offset);
  if (!read) return unexpected(EngineError::input(ContainerError::os_error(read.error())));
  // A short read means the file ended inside the span, so it is reported as Truncated rather than
  // as an OS error.
  if (*read != out.size()) return unexpected(truncated());
  return {};
}

struct CheckedHeaders {
  InnerHeader header;
  std::uint64_t frames_at = 0;
};

// Both headers, checked as decode_container checks them, against the file's size.
Result<CheckedHeaders, EngineError> read_headers(int fd, AesKey key) {
  auto file_size = regular_file_size(fd);
  if (!file_size) return unexpected(EngineError::input(std::move(file_size.error())));
  OuterHeaderBytes outer_bytes{};
  auto read = read_at(fd, outer_bytes, 0);
  if (!read) return unexpected(EngineError::input(ContainerError::os_error(read.error())));
  // Only the bytes actually read are parsed, so a file shorter than the outer header reaches the
  // parser short, not padded with zeros.
  auto outer = parse_outer_header(std::span(outer_bytes).first(*read));
  if (!outer) return unexpected(content(std::move(outer.error())));
  // The file must be exactly this long: with a 200-byte inner header and 5000 encrypted bytes it
  // is kOuterHeaderBytes + 5200; fewer bytes is Truncated, more is TrailingBytes.
  const std::uint64_t container_size =
      kOuterHeaderBytes + outer->innerHeaderLength + outer->totalEncryptedSize;
  if (*file_size < container_size) return unexpected(truncated());
  if (*file_size > container_size)
    return unexpected(content(ContainerError::plain(Kind::TrailingBytes)));

  // At most 1 MiB, as parse_outer_header holds it.
  Bytes sealed_inner(outer->innerHeaderLength);
  if (auto inner = read_container(fd, sealed_inner, kOuterHeaderBytes); !inner) {
    return unexpected(std::move(inner.error()));
  }
  auto header = open_inner_header(key, outer_bytes, sealed_inner);
  if (!header) return unexpected(content(std::move(header.error())));
  // Frames begin right after the sealed inner header.
  return CheckedHeaders{std::move(*header), kOuterHeaderBytes + outer->innerHeaderLength};
}

class FileOpener {
 public:
  FileOpener(int in_fd, AesKey key, CheckedHeaders headers, StagedFile& out,
             const EngineOptions& options)
      : in_fd_(in_fd),
        key_(key),
        decoder_(std::move(headers.header), key),
        header_(decoder_.header()),
        out_(out),
        options_(options) {
    // Frame offsets are running sums: frames starting at 100 with sizes 40 and 50 lie at 100 and
    // 140.
    frame_at_.reserve(header_.chunkCount);
    std::uint64_t at = headers.frames_at;
    for (const std::uint64_t size : header_.chunkFrameSizes) {
      frame_at_.push_back(at);
      at += size;
    }
  }

  Result<void, EngineError> run() {
    const PoolShape shape =
        pool_shape(options_, header_.chunkCount, OpenSlots::slot_bytes(header_));
    OpenSlots slots(header_, shape.window);
    using Runs = ChunkStage::Runs;
    // Open needs read's bit (1) and take needs open's bit (2), so take follows read through open.
    // Only the read stage uses filled_next, which prepares a slot's pages the first time it is
    // filled.
    const ChunkStage stages[] = {
        {Runs::InOrder, 0,
         [&](std::uint32_t index, std::size_t slot) {
           return read(index, slots.filled_next(slot));
         }},
        {Runs::OnWorkers, 1u << kRead,
         [&](std::uint32_t index, std::size_t slot) { return open(index, slots[slot]); }},
        {Runs::InOrder, 1u << kOpen,
         [&](std::uint32_t, std::size_t slot) { return take(slots[slot]); }},
    };
    if (auto opened =
            run_chunk_pipeline(0, static_cast<std::uint32_t>(header_.chunkCount), shape, stages);
        !opened) {
      return opened;
    }
    // Runs only once every chunk has been taken; its failure is a content error, so the staged
    // file is not handed out.
    if (auto finished = decoder_.finish_decoder(); !finished) {
      return unexpected(content(std::move(finished.error())));
    }
    return {};
  }

  [[nodiscard]] const InnerHeader& header() const noexcept { return header_; }
  [[nodiscard]] std::span<const std::uint8_t> head() const noexcept { return head_; }

 private:
  // Frames are read in order, one thread reading ahead of the workers.
  Result<void, EngineError> read(std::uint32_t index, OpenSlot& slot) const {
    // The room is sized for the largest frame, so first() always fits this frame.
    slot.frame = slot.room.first(header_.chunkFrameSizes[index]);
    return read_container(in_fd_, slot.room.first(slot.frame.size()), frame_at_[index]);
  }

  // A worker's part: the frame's every check, its decryption and inflation, and writing
  // its chunk, which is done only once the frame authenticated. The file it goes to is
  // handed out only once the whole-file digest matched.
  Result<void, EngineError> open(std::uint32_t index, OpenSlot& slot) const {
    // The frame's digest is computed here, on the worker, from the bytes read into the slot.
    if (auto checked =
            check_in_slot(header_, key_, index, slot.frame.size(), sha256(slot.frame), slot);
        !checked) {
      return unexpected(content(std::move(checked.error())));
    }
    if (auto opened = open_in_slot(header_, key_, index, slot); !opened) {
      return unexpected(content(std::move(opened.error())));
    }
    // Each chunk lands at index * chunkSize, a range of its own, so workers may finish chunks in
    // any order.
    if (auto put = write_at(out_.fd(), slot.chunk, std::uint64_t{index} * header_.chunkSize,
                            write_call_bytes(options_));
        !put) {
      return unexpected(EngineError::output(ContainerError::os_error(put.error())));
    }
    return {};
  }

  // The calling thread's part, in index order: the decoder's count and whole-file digest.
  Result<void, EngineError> take(const OpenSlot& slot) {
    if (auto taken = decoder_.accept_chunk(slot.chunk); !taken) {
      return unexpected(content(std::move(taken.error())));
    }
    // Collects at most kSniffWindowBytes of plaintext across chunks: with W - 10 bytes held and a
    // 100-byte chunk, 10 are added, and once the window is full, none.
    const std::size_t wanted = kSniffWindowBytes - std::min(head_.size(), kSniffWindowBytes);
    head_.insert(
        head_.end(), slot.chunk.begin(),
        slot.chunk.begin() + static_cast<std::ptrdiff_t>(std::min(wanted, slot.chunk.size())));
    if (options_.progress) options_.progress(decoder_.bytes_decoded(), header_.originalSize);
    return {};
  }

  const int in_fd_;
  const AesKey key_;
  ChunkDecoder decoder_;
  // Refers into decoder_, so it must stay declared after decoder_ to be initialised from it.
  const InnerHeader& header_;
  StagedFile& out_;
  const EngineOptions& options_;
  std::vector<std::uint64_t> frame_at_;
  Bytes head_;  // the first bytes of the plaintext, for sniffing its type
};

}  // namespace

Result<InnerHeader, EngineError> open_file_header(int in_fd, AesKey key) {
  auto headers = read_headers(in_fd, key);
  if (!headers) return unexpected(std::move(headers.error()));
  return std::move(headers->header);
}

Result<OpenedFile, EngineError> open_file(int in_fd, AesKey key, int out_dir_fd,
                                          const EngineOptions& options) {
  auto headers = read_headers(in_fd, key);
  if (!headers) return unexpected(std::move(headers.error()));
  auto out = StagedFile::create(out_dir_fd);
  if (!out) return unexpected(EngineError::output(std::move(out.error())));

  // The opener borrows *out and options, and both outlive it here.
  FileOpener opener(in_fd, key, std::move(*headers), *out, options);
  if (auto opened = opener.run(); !opened) return unexpected(std::move(opened.error()));
  // Judged from the declared name and the first plaintext bytes, only after the whole file has
  // decoded.
  FileVerdict verdict = judge_decoded_file(opener.header().originalFilename, opener.head());
  return OpenedFile{std::move(*out), opener.header(), std::move(verdict.safeName),
                    std::move(verdict.sniffedMime), verdict.dangerous};
}

}  // namespace lumra::core
