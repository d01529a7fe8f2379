#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumra/core/container/error.h"
#include "lumra/core/crypto/secret_bytes.h"
#include "lumra/core/result.h"
#include "services/fs/regular_file.h"
#include "services/transfer/event_sink.h"
#include "services/transfer/transfer_client.h"

namespace lumra::services {

// Chunk tasks allowed at once, whatever the caller asks for.
inline constexpr unsigned kMaxChunkTasks = 6;
inline constexpr unsigned kChunkAttempts = 3;
// The pause after failed attempt k is (k + 1) times this.
inline constexpr std::chrono::milliseconds kChunkRetryStep{400};

// What the chunk tasks of one upload share, read-only. Tasks may outlive the upload that
// started them, so it lives until the last of them lets go: then the descriptor is
// closed and the key wiped.
struct ChunkUploadJob {
  FileDescriptor file;  // read with pread only, so tasks share no file position
  core::SecretBytes key;
  TransferClient transfer;
  std::string box_id;
  bool compressed = false;
  std::vector<std::string> frame_digests;  // as the manifest announced them, by index
};

// Sends frame i to "{baseUrl}/api/box/{boxId}/chunks/{i}" for every chunk. One task per
// chunk, spawned in index order with at most min(max_tasks, 6) (at least 1) at once;
// each reads, compresses and seals its chunk again, refuses a frame whose digest is not
// the announced one (the file changed since it was first read), and posts it with up to
// three attempts: 2xx and 409 succeed, 429, 5xx and no response are tried again after
// 400 ms, then 800 ms, anything else fails at once. Outcomes are taken in index order,
// with a "lumra-upload-progress" event after each success; the first failure in that
// order ends the phase while the other tasks finish unobserved.
[[nodiscard]] Result<void, core::ContainerError> upload_chunks(
    std::shared_ptr<const ChunkUploadJob> job, unsigned max_tasks, EventSink& events);

}  // namespace lumra::services
