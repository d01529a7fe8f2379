#include "services/transfer/box_download.h"

#include <algorithm>
#include <utility>

#include "lumra/core/container/decoder.h"
#include "lumra/core/container/inner_header_reader.h"
#include "lumra/core/engine/open_stream.h"
#include "lumra/core/json/record.h"
#include "lumra/core/safety/filename.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/byte_view.h"
#include "services/fs/file_writes.h"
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
// Ends the name of a verified download kept when it could take none of its own names.
constexpr std::string_view kKeptDownloadSuffix = ".lumra-download";
constexpr std::string_view kUnsyncedFolder = "the folder could not be synced: ";

constexpr core::json::Field<ManifestResponse> kManifestFields[] = {
    core::json::field<&ManifestResponse::outerHeaderBase64>("outerHeaderBase64"),
    core::json::field<&ManifestResponse::encryptedManifestBase64>("encryptedManifestBase64"),
};
constexpr core::json::RecordSchema<ManifestResponse> kManifestSchema{
    "ManifestResponse", kManifestFields, core::json::PositionalLength::EveryField};

ContainerError network_error(std::string text) {
  return ContainerError::with_text(Kind::Network, std::move(text));
}

Result<void, ContainerError> append(const core::StagedFile& staged,
                                    std::span<const std::uint8_t> bytes) {
  if (auto written = write_all(staged.fd(), bytes); !written)
    return unexpected(ContainerError::with_text(Kind::Io, written.error()));
  return {};
}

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
// Each piece is reported as it lands, so the frame's digest is taken while it arrives.
Result<std::size_t, ContainerError> fetch_frame(const TransferClient& transfer,
                                                std::string_view box_id, std::uint32_t index,
                                                std::span<std::uint8_t> room,
                                                const core::FrameArrival& arrived) {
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
    arrived(filled);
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

// Every frame through the file engine into the staged file; gives the sniff sample. The
// frames are asked for one after another, each once the one before passed its digest
// check, and opened on the engine's workers while the next one arrives.
Result<core::Bytes, ContainerError> receive_frames(const TransferClient& transfer,
                                                   std::string_view box_id,
                                                   core::InnerHeader header, core::AesKey key,
                                                   const core::StagedFile& staged,
                                                   EventSink& events) {
  const std::uint64_t chunk_count = header.chunkCount;
  core::Bytes sample;
  WritebackAhead writeback(staged.fd());
  const core::FrameSource next_frame = [&](std::uint32_t index, std::span<std::uint8_t> room,
                                           const core::FrameArrival& arrived) {
    return fetch_frame(transfer, box_id, index, room, arrived);
  };
  const core::ChunkSink take_chunk =
      [&](std::uint32_t index,
          std::span<const std::uint8_t> chunk) -> Result<void, ContainerError> {
    if (index == 0)
      sample.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(chunk.size(), kSniffSampleBytes)));
    if (auto appended = append(staged, chunk); !appended) return appended;
    writeback.appended(chunk.size());
    emit_transfer_progress(events, kDownloadProgressEvent, index + 1, chunk_count);
    return {};
  };
  core::EngineOptions options;
  // Enough workers to open frames as fast as one connection brings them; the frames under
  // way are bounded by bytes, since a box's chunks may be four times the usual size.
  options.workers = kDownloadWorkers;
  options.window_bytes = kDownloadWindowBytes;
  auto opened = core::open_frame_stream(std::move(header), key, next_frame, take_chunk, options);
  if (!opened) return unexpected(std::move(opened.error().error));
  return sample;
}

std::string verified_at(const std::filesystem::path& folder, const std::string& name,
                        std::string_view how) {
  return "the verified file was " + std::string(how) + " as " + (folder / name).string();
}

// Where a verified download that cannot take its name stays: under a visible name of its
// own that says what it is, replacing nothing, which nothing removes. One that can take
// none of those either goes, with the rest of the download.
std::string keep_verified(core::StagedFile& staged, const std::filesystem::path& folder,
                          std::string_view safe_name) {
  auto kept = commit_under_free_name(staged, safe_name, kKeptDownloadSuffix);
  if (kept && *kept) {
    std::string text = verified_at(folder, **kept, "kept");
    if (auto synced = sync_folder_checked(folder); !synced)
      text += ", but " + std::string(kUnsyncedFolder) + synced.error();
    return text;
  }
  return "the verified file could not be kept: " +
         (kept ? std::string("too many filename collisions") : io_error_text(kept.error()));
}

// The safe name, or the first free " (n)" name; a verified file that can take none of them
// is kept all the same, and the error says where. A name that may not survive a power cut
// fails the download, though the file stays under it.
Result<std::string, ContainerError> name_download(core::StagedFile& staged,
                                                  const std::filesystem::path& folder,
                                                  std::string_view safe_name) {
  auto named = commit_under_free_name(staged, safe_name);
  if (named && *named) {
    if (auto synced = sync_folder_checked(folder); !synced) {
      return unexpected(
          ContainerError::with_text(Kind::Io, std::string(kUnsyncedFolder) + synced.error() + "; " +
                                                  verified_at(folder, **named, "saved")));
    }
    return std::move(**named);
  }
  const std::string failure =
      named ? std::string("too many filename collisions") : io_error_text(named.error());
  return unexpected(ContainerError::with_text(
      Kind::Io, failure + "; " + keep_verified(staged, folder, safe_name)));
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
  // The plaintext is staged without a name (or under a hidden one of its own), so no
  // leftover of an earlier run stands in its way, and it goes on every way out unless named.
  auto staged = stage_file_in(folder);
  if (!staged) return unexpected(std::move(staged.error()));

  auto sample = receive_frames(transfer, box_id, std::move(*header), key, *staged, events);
  if (!sample) return unexpected(std::move(sample.error()));
  // Synced before it is named, so that a file kept after a failed naming is whole on disk.
  if (auto synced = sync_file(staged->fd()); !synced)
    return unexpected(ContainerError::with_text(Kind::Io, synced.error()));
  auto name = name_download(*staged, folder, safe_name);
  if (!name) return unexpected(std::move(name.error()));

  core::FileVerdict verdict = core::judge_decoded_file(*name, *sample);
  return DownloadResult{std::move(*name), std::move(verdict.sniffedMime), size, verdict.dangerous};
}

}  // namespace lumra::services
