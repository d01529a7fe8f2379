/*
 * Checks open_frame_stream, which pulls encrypted frames from a FrameSource callback, opens them
 * and passes each chunk's plaintext to a ChunkSink, under several worker, queue and byte-window
 * settings. RecordingSource plays the source: it logs every requested index, counts overlapping
 * requests and delivers each frame in two halves, reporting the first half through FrameArrival.
 * The tests compare the plaintext and indices the sink collected, and the source's log, with the
 * expected order. They also check which side (Content, Input or Output) reports each failure, and
 * that nothing past a failure is asked for or delivered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/engine/open_stream.h"
#include "support/bytes.h"
#include "support/container_parts.h"
#include "support/content.h"

namespace lumra::core {
namespace {

using testing_support::ByteVector;
using testing_support::ContainerParts;
using Kind = ContainerError::Kind;

// Short alias so the window sizes in kShapes read as whole chunks, e.g. 5 * C.
constexpr std::size_t C = kChunkSize;

// One engine configuration to run every test under; name only labels the SCOPED_TRACE output.
struct Shape {
  std::string name;
  unsigned workers;
  unsigned queue;
  std::size_t window_bytes = 0;
};
// A slot of these containers takes a little over one chunk, or two for gzip.
const Shape kShapes[] = {{"inline", 1, 0},
                         {"three_workers_one_queued", 3, 1},
                         {"eight", 8, 8},
                         {"eight_within_five_chunks_of_bytes", 8, 8, 5 * C},
                         {"eight_within_one_chunk_of_bytes", 8, 8, C}};

// Copies the three shape fields into an otherwise default EngineOptions.
EngineOptions options_of(const Shape& shape) {
  EngineOptions options;
  options.workers = shape.workers;
  options.queue = shape.queue;
  options.window_bytes = shape.window_bytes;
  return options;
}

// A source that hands out the frames of `parts` and records how it was asked: which
// frames, and whether two requests ever overlapped.
class RecordingSource {
 public:
  // Holds parts by reference, so the ContainerParts must outlive this source and every FrameSource
  // it hands out.
  explicit RecordingSource(const ContainerParts& parts) : parts_(parts) {}

  // The returned lambda captures this, so the RecordingSource must outlive the stream. When
  // `failing` names an index, that request is still logged and still counted in flight before it
  // returns a Network error with the text "gone".
  FrameSource source(std::optional<std::uint32_t> failing = std::nullopt) {
    return [this, failing](std::uint32_t index, std::span<std::uint8_t> room,
                           const FrameArrival& arrived) -> Result<std::size_t, ContainerError> {
      // in_flight_ counts calls currently inside the source and most_in_flight_ keeps the highest
      // count seen. A value above 1 means two frame requests overlapped.
      const int in_flight = ++in_flight_;
      most_in_flight_ = std::max(most_in_flight_.load(), in_flight);
      {
        const std::lock_guard lock(mutex_);
        asked_.push_back(index);
      }
      // Long enough for a worker that did not wait its turn to show up.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --in_flight_;
      // An empty optional never equals an index, so by default no request fails.
      if (failing == index) return unexpected(ContainerError::with_text(Kind::Network, "gone"));
      // In two pieces, the first reported as it lands, as a network source reports them.
      const Bytes& frame = parts_.frames[index];
      // Never writes past the room the engine gave, even if the frame is larger.
      const std::size_t size = std::min(frame.size(), room.size());
      // Example: a 1000-byte frame copies 500 bytes, reports 500 through arrived, then copies the
      // other 500 and returns 1000.
      std::copy_n(frame.begin(), size / 2, room.begin());
      arrived(size / 2);
      std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(size / 2), size - size / 2,
                  room.begin() + static_cast<std::ptrdiff_t>(size / 2));
      return size;
    };
  }

  // Returns a copy of the log without taking the mutex, so it is read only after the stream has
  // returned.
  [[nodiscard]] std::vector<std::uint32_t> asked() const { return asked_; }
  [[nodiscard]] int most_in_flight() const { return most_in_flight_; }

 private:
  const ContainerParts& parts_;
  std::mutex mutex_;
  std::vector<std::uint32_t> asked_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_in_flight_{0};
};

// Inclusive range: zero_to(2) is {0, 1, 2}, matching every index up to and including the last one.
std::vector<std::uint32_t> zero_to(std::uint32_t last) {
  std::vector<std::uint32_t> indices;
  for (std::uint32_t i = 0; i <= last; ++i) indices.push_back(i);
  return indices;
}

struct Collected {
  ByteVector plaintext;
  std::vector<std::uint32_t> indices;
};

// The sink appends each chunk in call order and records its index, so a reordered or repeated
// chunk shows up in both fields. `collected` must outlive the sink.
ChunkSink collect_into(Collected& collected) {
  return [&collected](std::uint32_t index,
                      std::span<const std::uint8_t> chunk) -> Result<void, ContainerError> {
    collected.indices.push_back(index);
    collected.plaintext.insert(collected.plaintext.end(), chunk.begin(), chunk.end());
    return {};
  };
}

// Encodes under a fixed name and splits the container into header and frames. Throws, so a broken
// encoder fails the test instead of yielding empty parts.
ContainerParts parts_of(const ByteVector& input) {
  auto encoded = encode_container(input, "stream.bin");
  if (!encoded) throw std::runtime_error(encoded.error().message());
  return ContainerParts::of(*encoded);
}

TEST(FrameStream, OpensEveryFrameInOrderAskingForOneFrameAtATime) {
  for (const ByteVector& input : {ByteVector{}, testing_support::random_content(5 * C + 3, 2),
                                  testing_support::text_content(9 * C + 11)}) {
    const ContainerParts parts = parts_of(input);
    const auto last = static_cast<std::uint32_t>(parts.header.chunkCount - 1);
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes, " + shape.name);
      RecordingSource frames(parts);
      Collected collected;
      const auto opened = open_frame_stream(parts.header, parts.aes_key(), frames.source(),
                                            collect_into(collected), options_of(shape));
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(collected.plaintext == input);
      EXPECT_EQ(collected.indices, zero_to(last));
      EXPECT_EQ(frames.asked(), zero_to(last));
      // Even with eight workers, the source must never see two requests at once.
      EXPECT_EQ(frames.most_in_flight(), 1);
    }
  }
}

// A frame that fails its digest is the last one asked for, whatever is still opening;
// a frame that fails later (its tag) is the answer when it comes first in index order.
TEST(FrameStream, NoFrameIsAskedForAfterOneThatFailedItsDigest) {
  ContainerParts parts = parts_of(testing_support::random_content(12 * C, 4));
  // Frame 3 is altered and its digest relisted, so it passes the digest check but fails AES-GCM.
  // Frame 6 is altered without relisting, so its digest check fails.
  parts.frames[3][100] ^= 1;
  parts.relist_frame(3);     // authentication fails
  parts.frames[6][50] ^= 1;  // unlisted: the digest fails
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    RecordingSource frames(parts);
    Collected collected;
    const auto opened = open_frame_stream(parts.header, parts.aes_key(), frames.source(),
                                          collect_into(collected), options_of(shape));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().side, EngineError::Side::Content);
    // Frame 3's tag failure is the answer because it comes first in index order, though frame 6
    // may have failed earlier in time.
    EXPECT_EQ(opened.error().message(), "chunk 3 AES-GCM authentication failed");
    EXPECT_EQ(collected.indices, zero_to(2)) << "no chunk of or after the failed frame";
    const std::vector<std::uint32_t> asked = frames.asked();
    ASSERT_FALSE(asked.empty());
    // Frame 6's digest failure stops all requests; the source may or may not have reached 6 before
    // then.
    EXPECT_LE(asked.back(), 6u);
  }

  // The header still lists the digest of the altered frame 3, so this frame fails its digest at 3,
  // and the requests must stop there.
  parts.frames[3] = parts_of(testing_support::random_content(12 * C, 4)).frames[3];
  RecordingSource frames(parts);
  Collected collected;
  const auto opened = open_frame_stream(parts.header, parts.aes_key(), frames.source(),
                                        collect_into(collected), options_of(kShapes[2]));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "chunk 3 ciphertext hash mismatch");
  EXPECT_EQ(frames.asked(), zero_to(3));
}

TEST(FrameStream, TheSourcesAndTheSinksFailuresAreAnsweredUnchangedOnTheirSide) {
  const ContainerParts parts = parts_of(testing_support::random_content(8 * C, 6));
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    RecordingSource frames(parts);
    Collected collected;
    // The source fails frame 4: frames 0 to 4 were asked for, but only 0 to 3 reached the sink.
    const auto from_source = open_frame_stream(parts.header, parts.aes_key(), frames.source(4),
                                               collect_into(collected), options_of(shape));
    ASSERT_FALSE(from_source);
    EXPECT_EQ(from_source.error().side, EngineError::Side::Input);
    EXPECT_EQ(from_source.error().message(), "network error: gone");
    EXPECT_EQ(frames.asked(), zero_to(4));
    EXPECT_EQ(collected.indices, zero_to(3));

    RecordingSource more_frames(parts);
    std::vector<std::uint32_t> taken;
    const ChunkSink full_disk = [&](std::uint32_t index,
                                    std::span<const std::uint8_t>) -> Result<void, ContainerError> {
      taken.push_back(index);
      // The sink refuses chunk 2 with ENOSPC; no later chunk may be offered to it.
      if (index == 2) return unexpected(ContainerError::os_error(ENOSPC));
      return {};
    };
    const auto from_sink = open_frame_stream(parts.header, parts.aes_key(), more_frames.source(),
                                             full_disk, options_of(shape));
    ASSERT_FALSE(from_sink);
    EXPECT_EQ(from_sink.error().side, EngineError::Side::Output);
    // The sink's ContainerError is passed through unchanged on the Output side.
    EXPECT_EQ(from_sink.error().error, ContainerError::os_error(ENOSPC));
    EXPECT_EQ(taken, zero_to(2));
  }
}

// A source that brings fewer bytes than the frame's size is refused as the decoder refuses
// a short frame; the whole-file digest is still checked at the end.
TEST(FrameStream, AShortFrameAndAWrongFileDigestAreRefused) {
  ContainerParts parts = parts_of(testing_support::random_content(2 * C + 9, 8));
  // Gives only 100 bytes for frame 1 and never calls FrameArrival; other frames come whole.
  const FrameSource short_second = [&](std::uint32_t index, std::span<std::uint8_t> room,
                                       const FrameArrival&) -> Result<std::size_t, ContainerError> {
    const std::size_t size = index == 1 ? 100 : parts.frames[index].size();
    std::copy_n(parts.frames[index].begin(), size, room.begin());
    return size;
  };
  Collected collected;
  const auto opened =
      open_frame_stream(parts.header, parts.aes_key(), short_second, collect_into(collected));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().side, EngineError::Side::Content);
  // Only chunk 0 is delivered before the short frame 1 stops the stream.
  EXPECT_EQ(collected.indices, zero_to(0));

  // Replaces the first character with '0' or '1', whichever differs, so the hash surely mismatches
  // while every frame stays valid.
  parts.header.fileRootHash[0] = parts.header.fileRootHash[0] == '0' ? '1' : '0';
  RecordingSource frames(parts);
  Collected all;
  const auto mismatched =
      open_frame_stream(parts.header, parts.aes_key(), frames.source(), collect_into(all));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "reassembled file does not match fileRootHash");
}

}  // namespace
}  // namespace lumra::core
