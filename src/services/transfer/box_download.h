#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lumra/core/container/error.h"
#include "lumra/core/crypto/aes_gcm.h"
#include "lumra/core/result.h"
#include "services/transfer/event_sink.h"
#include "services/transfer/transfer_client.h"

namespace lumra::services {

// The manifest answer holds two base64 headers of a few kilobytes; anything far larger
// is not a manifest, and is not held.
inline constexpr std::size_t kMaxManifestBodyBytes = 2 * 1024 * 1024;
// Box ids are 24 characters as this client makes them; others' may be longer.
inline constexpr std::size_t kMaxBoxIdLength = 128;
// The plaintext prefix the content type is sniffed from.
inline constexpr std::size_t kSniffSampleBytes = 8192;
// The most the frames and chunks a download has under way may take together. Eight of
// the usual 1 MiB chunks fit; a box of the largest chunks the format allows (4 MiB, gzip
// frames of up to 4 MiB + 64 KiB) still has two under way, one arriving while one opens.
// Well-compressed frames of 4 MiB chunks take little room beside their chunks, and five
// of them fit, one arriving, two inflating, one hashed and one written: with fewer, such
// a box came down well below the rate of the same file in 1 MiB chunks.
inline constexpr std::size_t kDownloadWindowBytes = std::size_t{22} << 20;

// What a page learns of a saved download.
struct DownloadResult {
  std::string filename;  // the name in the destination folder, after any " (n)" renaming
  std::string mime;      // sniffed from the content; the recorded type is not trusted
  std::uint64_t originalSize = 0;
  bool executable = false;
};

// {"filename","mime","originalSize","executable"}.
[[nodiscard]] nlohmann::ordered_json download_result_json(const DownloadResult& result);

// True for 1 to 128 base64url characters. The id goes into request paths, where a '/',
// '?', '#', '%' or dot segment would point the request at another resource.
[[nodiscard]] bool is_valid_box_id(std::string_view box_id) noexcept;

// Fetches box `box_id` and saves its plaintext in `folder`. The frames are fetched one
// after another, each body capped at the frame size the header announced, checked by the
// streaming decoder and appended to a staged file in `folder` (unnamed where the file
// system allows, else hidden under a name of its own; mode 0600), so memory holds a few
// frames, within kDownloadWindowBytes. Only a file whose whole-file digest matched
// is synced and named: its safe name, or " (n)" added when that name is taken, never
// replacing an entry, on file systems without hard links too. On every failure before that
// nothing is left in `folder`. A verified file that can take none of those names is kept
// under "{safe name}.lumra-download" or its first free " (n)" form, and the I/O error says
// where; so does the error of a folder that could not be synced once the file was named.
// One progress event follows every frame written.
[[nodiscard]] Result<DownloadResult, core::ContainerError> download_from_box(
    const TransferClient& transfer, core::AesKey key, EventSink& events, std::string_view box_id,
    const std::filesystem::path& folder);

}  // namespace lumra::services
