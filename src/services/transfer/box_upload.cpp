#include "services/transfer/box_upload.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/engine/seal_file.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/byte_view.h"
#include "services/fs/regular_file.h"
#include "services/transfer/chunk_upload.h"

namespace lumra::services {
namespace {

using core::ContainerError;
using Kind = ContainerError::Kind;

constexpr std::size_t kBoxIdBytes = 18;
constexpr unsigned kPassOneMaxWorkers = 6;
constexpr unsigned kPassOneChunksUnderWay = 8;

ContainerError io_error(std::string text) {
  return ContainerError::with_text(Kind::Io, std::move(text));
}

// Pass 1: every chunk read once and sealed on the engine's workers, for the digests and
// sizes of the headers; frames are dropped as soon as they are counted. A file that
// changes size meanwhile is refused here, before anything is sent.
Result<core::SealedHeaders, ContainerError> seal_headers(const RegularFile& file, core::AesKey key,
                                                         std::string_view name, bool no_compress) {
  core::SealOptions options;
  options.allow_compression = !no_compress;
  // This pass writes nothing, so workers past the engine's default do not contend for an
  // output file; on a compressible file, whose compression is most of the pass, they take
  // a tenth or more off the upload. The chunks under way stay eight, as with the engine's
  // four workers, so the upload's memory stays within its budget on any machine.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  options.workers = std::min(cores, kPassOneMaxWorkers);
  options.queue = kPassOneChunksUnderWay - options.workers;
  auto headers = core::seal_file_headers(file.fd.get(), key, name, options);
  if (!headers) return unexpected(std::move(headers.error().error));
  return std::move(*headers);
}

// The manifest request body, keys in the order the service's API lists them.
std::string manifest_body(const core::SealedHeaders& headers) {
  const nlohmann::ordered_json body = {
      {"outerHeaderBase64", core::base64_encode(headers.outerHeader)},
      {"encryptedManifestBase64", core::base64_encode(headers.sealedInnerHeader)},
      {"chunkHashes", headers.header.ciphertextHashList},
      {"chunkCount", headers.header.chunkCount},
      {"chunkSize", core::kChunkSize},
      {"totalEncryptedSize", headers.totalEncryptedSize},
      {"ttlSec", kBoxTtlSeconds},
  };
  return body.dump();
}

Result<void, ContainerError> post_manifest(const TransferClient& transfer,
                                           const std::string& box_id, const std::string& body) {
  const std::string url = transfer.base_url + "/api/box/" + box_id + "/manifest";
  auto status = transfer.client.post(url, "application/json", core::bytes_of(body));
  if (!status)
    return unexpected(ContainerError::with_text(Kind::Network, std::move(status.error().message)));
  if (*status < 200 || *status > 299) {
    return unexpected(
        ContainerError::with_text(Kind::Network, "manifest HTTP " + http_status_text(*status)));
  }
  return {};
}

}  // namespace

std::string new_box_id() {
  return core::base64url_encode(core::random_bytes(kBoxIdBytes));
}

std::string share_token(std::string_view box_id, std::string_view file_key_b64url) {
  return "[LUMRA-v1:" + std::string(box_id) + ":" + std::string(file_key_b64url) + "]";
}

std::string upload_file_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") last = component;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return std::string(core::kFallbackFileName);
  return core::sanitize_filename(last);
}

nlohmann::ordered_json upload_result_json(const UploadResult& result) {
  return {{"boxId", result.boxId},
          {"fileKeyB64url", result.fileKeyB64url},
          {"token", result.token},
          {"chunkCount", result.chunkCount},
          {"totalEncryptedSize", result.totalEncryptedSize},
          {"compressed", result.compressed}};
}

Result<UploadResult, ContainerError> upload_to_box(const std::string& path,
                                                   const TransferClient& transfer,
                                                   EventSink& events, unsigned chunk_tasks,
                                                   bool no_compress) {
  // Type and size come from the descriptor that every read goes through.
  auto file = open_regular_file(path, SymlinkPolicy::Follow);
  if (!file) return unexpected(io_error(std::move(file.error())));
  const std::uint64_t chunk_count = core::chunk_count_for_size(file->size);
  if (chunk_count > core::kMaxChunkCount) {
    return unexpected(ContainerError::with_text(
        Kind::FileTooLarge, "file needs " + std::to_string(chunk_count) + " chunks (max 4096)"));
  }
  const std::string name = upload_file_name(path);
  core::SecretBytes key = core::random_secret(core::kAesKeyBytes);

  auto headers =
      seal_headers(*file, core::AesKey(key.span().data(), core::kAesKeyBytes), name, no_compress);
  if (!headers) return unexpected(std::move(headers.error()));
  const std::string box_id = new_box_id();
  if (auto posted = post_manifest(transfer, box_id, manifest_body(*headers)); !posted) {
    return unexpected(std::move(posted.error()));
  }

  UploadResult result{box_id,
                      core::base64url_encode(key.span()),
                      {},
                      chunk_count,
                      headers->totalEncryptedSize,
                      headers->header.compressionAlg == core::kCompressionGzip};
  result.token = share_token(result.boxId, result.fileKeyB64url);
  auto job = std::make_shared<const ChunkUploadJob>(
      ChunkUploadJob{std::move(file->fd), std::move(key), transfer, box_id, result.compressed,
                     std::move(headers->header.ciphertextHashList)});
  if (auto sent = upload_chunks(std::move(job), chunk_tasks, events); !sent) {
    return unexpected(std::move(sent.error()));
  }
  return result;
}

}  // namespace lumra::services
