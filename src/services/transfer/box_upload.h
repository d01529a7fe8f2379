#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lumra/core/container/error.h"
#include "lumra/core/result.h"
#include "services/transfer/event_sink.h"
#include "services/transfer/transfer_client.h"

namespace lumra::services {

// How long the service keeps a box, sent with every manifest.
inline constexpr std::uint64_t kBoxTtlSeconds = 86'400;
// Chunk tasks an upload runs at once.
inline constexpr unsigned kUploadChunkTasks = 4;

// What a receiver needs to fetch and open an uploaded box.
struct UploadResult {
  std::string boxId;          // 24 characters of base64url
  std::string fileKeyB64url;  // 43 characters of base64url
  std::string token;          // "[LUMRA-v1:{boxId}:{fileKeyB64url}]"
  std::uint64_t chunkCount = 0;
  std::uint64_t totalEncryptedSize = 0;
  bool compressed = false;
};

// 18 random bytes as 24 characters of base64url.
[[nodiscard]] std::string new_box_id();

// "[LUMRA-v1:{boxId}:{fileKeyB64url}]".
[[nodiscard]] std::string share_token(std::string_view box_id, std::string_view file_key_b64url);

// The name recorded for an uploaded path: its last component, trailing '/' and "."
// components ignored, or "file_001" when it has none (a root, ".", or a path ending in
// ".."); then sanitised.
[[nodiscard]] std::string upload_file_name(std::string_view path);

// {"boxId","fileKeyB64url","token","chunkCount","totalEncryptedSize","compressed"}.
[[nodiscard]] nlohmann::ordered_json upload_result_json(const UploadResult& result);

// Uploads the regular file at `path` as a new box. The file is opened once; only a
// regular file is read, and one of more than 4096 chunks is refused before any of it is
// read. Pass 1 reads it in order, seals every chunk under a fresh key only to learn the
// frames' digests, and the manifest with both headers is posted; then the chunk tasks
// seal the chunks again and send them (see upload_chunks). Nothing reaches the service
// before the manifest; a failure after it leaves the box incomplete there.
[[nodiscard]] Result<UploadResult, core::ContainerError> upload_to_box(
    const std::string& path, const TransferClient& transfer, EventSink& events,
    unsigned chunk_tasks, bool no_compress);

}  // namespace lumra::services
