#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lumra/core/container/error.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/result.h"
#include "lumra/core/text/base64.h"

namespace lumra::core {

// A whole container opened in memory.
struct DecodedFile {
  InnerHeader header;
  Bytes plaintext;          // originalSize bytes
  std::string safeName;     // the recorded name, sanitised again: it came from outside
  std::string sniffedMime;  // from the content; the recorded type is not trusted
  bool dangerous = false;   // blocked extension or executable content
};

// How an opened file is presented: the recorded name sanitised again, the type sniffed
// from the plaintext's first bytes (`head`, at least its first 8192 bytes or all of it),
// and whether it is dangerous (a blocked extension or executable content).
struct FileVerdict {
  std::string safeName;
  std::string sniffedMime;
  bool dangerous = false;
};
[[nodiscard]] FileVerdict judge_decoded_file(std::string_view recorded_name,
                                             std::span<const std::uint8_t> head);

// One streaming decoding: frames go in one at a time in index order, each coming back as
// its chunk's plaintext once its size, digest, index, nonce, tag and decoded length
// passed; `finish_decoder` then checks the whole. Holds one frame's work at a time, so
// memory does not grow with the file. A refused call changes nothing; callers give up
// the decoding at the first error and discard the chunks already handed out.
class ChunkDecoder {
 public:
  // `header` must come from open_inner_header: the frame checks rely on its lists
  // having chunkCount entries and on its sizes agreeing. The key is copied and wiped
  // when the decoder goes.
  ChunkDecoder(InnerHeader header, AesKey key);

  [[nodiscard]] Result<Bytes, ContainerError> push_frame(std::span<const std::uint8_t> frame);

  // For frames checked and opened elsewhere, several at a time (the file engine's
  // workers): takes the plaintext of chunk chunks_pushed() as push_frame would once the
  // frame passed, counting and hashing it. The caller opened that frame with this
  // decoder's header and key and handed over exactly its chunk's bytes.
  [[nodiscard]] Result<void, ContainerError> accept_chunk(std::span<const std::uint8_t> plaintext);

  // After the last frame: all frames arrived, the sizes add up and the plaintext matches
  // fileRootHash. Once past the size checks the decoder is finished, whatever the digest
  // says, and refuses any further frame or finish.
  [[nodiscard]] Result<void, ContainerError> finish_decoder();

  [[nodiscard]] const InnerHeader& header() const noexcept { return header_; }
  [[nodiscard]] std::uint64_t chunks_pushed() const noexcept { return chunks_pushed_; }
  [[nodiscard]] std::uint64_t bytes_decoded() const noexcept { return bytes_decoded_; }
  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  // A whole-file decoding appends every chunk straight to its one output buffer.
  friend Result<DecodedFile, ContainerError> decode_container(std::span<const std::uint8_t> bytes,
                                                              AesKey key);

  // Checks `frame` as the next chunk and appends its plaintext to `out`. A refused frame
  // leaves `out` and the decoder as they were.
  [[nodiscard]] Result<void, ContainerError> append_frame(std::span<const std::uint8_t> frame,
                                                          Bytes& out);
  [[nodiscard]] Result<void, ContainerError> check_turn() const;
  [[nodiscard]] AesKey key() const noexcept { return AesKey(key_.span().data(), kAesKeyBytes); }

  InnerHeader header_;
  SecretBytes key_;
  std::uint64_t chunks_pushed_ = 0;
  std::uint64_t bytes_decoded_ = 0;
  Sha256 plaintext_hash_;
  Bytes payload_;  // a gzip frame's decrypted payload, before it is inflated
  bool finished_ = false;
};

// Ends a decoding: the key bytes are zeroed before the decoder's memory is released.
// A decoder that simply goes out of scope wipes its key the same way.
void drop_decoder(ChunkDecoder&& decoder) noexcept;

// Checks and opens a whole container; nothing but the first fault's error comes back
// from a bad one. Holds the container and the whole plaintext, so callers bound the size.
[[nodiscard]] Result<DecodedFile, ContainerError> decode_container(
    std::span<const std::uint8_t> bytes, AesKey key);

}  // namespace lumra::core
