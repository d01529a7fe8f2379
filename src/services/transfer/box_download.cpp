#include "services/transfer/box_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lumra/core/container/decoder.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/engine/open_stream.h"
#include "lumra/core/json/record.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/byte_view.h"
#include "services/fs/file_writes.h"
#include "services/fs/regular_file.h"
#include "services/vault/files.h"

namespace lumra::services {
namespace {

using core::ContainerError;
using core::HeaderFault;
using Kind = ContainerError::Kind;

struct ManifestResponse {
  std::string outerHeaderBase64;
  std::string encryptedManifestBase64;
};

constexpr unsigned kDownloadWorkers = 4;

constexpr core::json::Field<ManifestResponse> kManifestFields[] = {
    core::json::field<&ManifestResponse::outerHeaderBase64>("outerHeaderBase64"),
    core::json::field<&ManifestResponse::encryptedManifestBase64>("encryptedManifestBase64"),
};
constexpr core::json::RecordSchema<ManifestResponse> kManifestSchema{
    "ManifestResponse", kManifestFields, core::json::PositionalLength::EveryField};

ContainerError network_error(std::string text) {
  return ContainerError::with_text(Kind::Network, std::move(text));
}

// The part file of one download. It is removed on every way out: after a failure nothing
// half-written may look like a download, and after success the saved file has its own
// link under the final name.
class PartFile {
 public:
  // Created new and readable by the user alone; O_EXCL also refuses a symbolic link
  // planted at the name, dangling or not, instead of writing through it.
  static Result<PartFile, ContainerError> create(std::filesystem::path path) {
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return unexpected(ContainerError::os_error(errno));
    return PartFile(std::move(path), std::move(fd));
  }

  PartFile(PartFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  [[nodiscard]] Result<void, ContainerError> append(std::span<const std::uint8_t> bytes) const {
    if (auto written = write_all(fd_.get(), bytes); !written) return io_error(written.error());
    return {};
  }

  // Synced and closed, so that the name it gets next stands for the whole file.
  [[nodiscard]] Result<void, ContainerError> complete() {
    if (auto synced = sync_file(fd_.get()); !synced) return io_error(synced.error());
    if (fd_.close() != 0) return unexpected(ContainerError::os_error(errno));
    return {};
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  PartFile(std::filesystem::path path, FileDescriptor fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  static Result<void, ContainerError> io_error(const std::string& text) {
    return unexpected(ContainerError::with_text(Kind::Io, text));
  }

  std::filesystem::path path_;
  FileDescriptor fd_;
};

std::string box_url(const TransferClient& transfer, std::string_view box_id) {
  return transfer.base_url + "/api/box/" + std::string(box_id);
}

Result<ManifestResponse, ContainerError> fetch_manifest(const TransferClient& transfer,
                                                        std::string_view box_id) {
  auto response =
      transfer.client.get(box_url(transfer, box_id) + "/manifest", kMaxManifestBodyBytes);
  if (!response) return unexpected(network_error(std::move(response.error().message)));
  if (response->status < 200 || response->status > 299) {
    return unexpected(network_error("manifest HTTP " + http_status_text(response->status)));
  }
  if (response->body_truncated) {
    return unexpected(network_error("manifest response larger than 2 MiB"));
  }
  auto manifest = core::json::read_document(response->body, kManifestSchema);
  // The reader's own description names our types and positions; the page gets the one
  // fixed text.
  if (!manifest) return unexpected(network_error("error decoding response body"));
  return std::move(*manifest);
}

Result<core::InnerHeader, ContainerError> open_manifest(core::AesKey key,
                                                        const ManifestResponse& manifest) {
  const auto outer = core::base64_decode(manifest.outerHeaderBase64);
  if (!outer) return unexpected(ContainerError::invalid_header(HeaderFault::BadOuterBase64));
  const auto sealed = core::base64_decode(manifest.encryptedManifestBase64);
  if (!sealed) return unexpected(ContainerError::invalid_header(HeaderFault::BadInnerBase64));
  return core::open_inner_header(key, *outer, *sealed);
}

// One frame into `room`, which has the size the header gave it: a longer body is refused
// as soon as it goes past, so a server cannot make the download hold more than a frame.
Result<std::size_t, ContainerError> fetch_frame(const TransferClient& transfer,
                                                std::string_view box_id, std::uint32_t index,
                                                std::span<std::uint8_t> room) {
  const std::string url = box_url(transfer, box_id) + "/chunks/" + std::to_string(index);
  std::size_t filled = 0;
  bool too_large = false;
  const HttpClient::BodySink keep_piece = [&](std::span<const std::uint8_t> piece,
                                              std::optional<std::uint64_t>) {
    if (piece.size() > room.size() - filled) {
      too_large = true;
      return false;
    }
    std::copy(piece.begin(), piece.end(), room.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += piece.size();
    return true;
  };
  // No accept header: the requests carry no headers of their own.
  auto status = transfer.client.get_streaming(url, {}, keep_piece);
  if (too_large) {
    return unexpected(network_error("chunk #" + std::to_string(index) +
                                    " larger than its frame size of " +
                                    std::to_string(room.size()) + " bytes"));
  }
  if (!status) return unexpected(network_error(std::move(status.error().message)));
  if (*status == 410) return unexpected(ContainerError::chunk(Kind::ChunkGone, index));
  if (*status < 200 || *status > 299) {
    return unexpected(
        network_error("chunk #" + std::to_string(index) + " HTTP " + http_status_text(*status)));
  }
  return filled;
}

// Every frame through the file engine into the part file; gives the sniff sample. The
// frames are asked for one after another, each once the one before passed its digest
// check, and opened on the engine's workers while the next one arrives.
Result<core::Bytes, ContainerError> receive_frames(const TransferClient& transfer,
                                                   std::string_view box_id,
                                                   core::InnerHeader header, core::AesKey key,
                                                   const PartFile& part, EventSink& events) {
  const std::uint64_t chunk_count = header.chunkCount;
  core::Bytes sample;
  const core::FrameSource next_frame = [&](std::uint32_t index, std::span<std::uint8_t> room) {
    return fetch_frame(transfer, box_id, index, room);
  };
  const core::ChunkSink take_chunk =
      [&](std::uint32_t index,
          std::span<const std::uint8_t> chunk) -> Result<void, ContainerError> {
    if (index == 0)
      sample.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(chunk.size(), kSniffSampleBytes)));
    if (auto appended = part.append(chunk); !appended) return appended;
    emit_transfer_progress(events, kDownloadProgressEvent, index + 1, chunk_count);
    return {};
  };
  core::EngineOptions options;
  // Enough workers to open frames as fast as one connection brings them, few enough that
  // the frames under way stay well within the download's memory budget.
  options.workers = kDownloadWorkers;
  auto opened = core::open_frame_stream(std::move(header), key, next_frame, take_chunk, options);
  if (!opened) return unexpected(std::move(opened.error().error));
  return sample;
}

Result<std::string, ContainerError> link_final_name(const PartFile& part,
                                                    const std::filesystem::path& folder,
                                                    std::string_view safe_name) {
  auto linked = link_under_free_name(part.path(), folder, safe_name);
  if (linked) return std::move(linked->name);
  if (linked.error() == EEXIST) {
    return unexpected(ContainerError::with_text(Kind::Io, "too many filename collisions"));
  }
  return unexpected(ContainerError::os_error(linked.error()));
}

}  // namespace

nlohmann::ordered_json download_result_json(const DownloadResult& result) {
  return {{"filename", result.filename},
          {"mime", result.mime},
          {"originalSize", result.originalSize},
          {"executable", result.executable}};
}

bool is_valid_box_id(std::string_view box_id) noexcept {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return !box_id.empty() && box_id.size() <= kMaxBoxIdLength &&
         box_id.find_first_not_of(kAlphabet) == std::string_view::npos;
}

Result<DownloadResult, ContainerError> download_from_box(const TransferClient& transfer,
                                                         core::AesKey key, EventSink& events,
                                                         std::string_view box_id,
                                                         const std::filesystem::path& folder) {
  if (!is_valid_box_id(box_id)) {
    return unexpected(ContainerError::with_text(Kind::BadInput, "invalid boxId"));
  }
  auto manifest = fetch_manifest(transfer, box_id);
  if (!manifest) return unexpected(std::move(manifest.error()));
  auto header = open_manifest(key, *manifest);
  if (!header) return unexpected(std::move(header.error()));

  const std::string safe_name = core::sanitize_filename(header->originalFilename);
  const std::uint64_t size = header->originalSize;
  auto part = PartFile::create(folder / (safe_name + ".lumra.part"));
  if (!part) return unexpected(std::move(part.error()));

  auto sample = receive_frames(transfer, box_id, std::move(*header), key, *part, events);
  if (!sample) return unexpected(std::move(sample.error()));
  if (auto completed = part->complete(); !completed)
    return unexpected(std::move(completed.error()));
  auto name = link_final_name(*part, folder, safe_name);
  if (!name) return unexpected(std::move(name.error()));

  core::FileVerdict verdict = core::judge_decoded_file(*name, *sample);
  return DownloadResult{std::move(*name), std::move(verdict.sniffedMime), size, verdict.dangerous};
}

}  // namespace lumra::services
