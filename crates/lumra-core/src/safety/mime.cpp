/*
 * Guesses a MIME type from the first bytes of content and classifies types and file names.
 * sniff_mime returns octet-stream for empty input and judges a single byte by itself. Longer input
 * tries the signature rules in order, then falls back to a text test on a bounded window. Fixed
 * tables mark the types treated as precompressed, the executable and script types, and the file
 * name extensions that has_blocked_extension rejects.
 */
#include "lumra/core/safety/mime.h"

#include <algorithm>
#include <array>
#include <string>

#include "lumra/core/safety/filename.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/utf8.h"

namespace lumra::core {
namespace {

using Head = std::span<const std::uint8_t>;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kTextPlain = "text/plain";

// Tab, line feed, form feed and carriage return count as text.
bool is_control_byte(std::uint8_t b) { return b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0C && b != 0x0D; }

// False when the input ends before the signature does.
bool has_at(Head head, std::size_t offset, std::string_view signature) {
  if (head.size() < offset + signature.size()) return false;
  return std::equal(signature.begin(), signature.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char s, std::uint8_t b) { return static_cast<std::uint8_t>(s) == b; });
}

bool starts_with_any(Head head, std::initializer_list<std::string_view> signatures) {
  return std::any_of(signatures.begin(), signatures.end(),
                     [&](std::string_view s) { return has_at(head, 0, s); });
}

// The brand is bytes 8 to 11 of the ftyp box; any other brand is taken as video/mp4.
std::string_view mime_of_ftyp_brand(Head head) {
  const auto brand = [&](std::initializer_list<std::string_view> brands) {
    return std::any_of(brands.begin(), brands.end(), [&](std::string_view b) { return has_at(head, 8, b); });
  };
  if (brand({"M4A ", "M4B "})) return "audio/mp4";
  if (brand({"avif", "avis"})) return "image/avif";
  if (brand({"heic", "heim", "heis", "heix", "mif1", "msf1"})) return "image/heic";
  if (brand({"qt  "})) return "video/quicktime";
  return "video/mp4";
}

// Signature rules in the order they are tried; a rule needs the input to reach the end
// of its last signature, and an ftyp box needs its 4 brand bytes as well.
std::string_view match_signature(Head head) {
  using namespace std::string_view_literals;
  if (has_at(head, 0, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (has_at(head, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_any(head, {"GIF87a", "GIF89a"})) return "image/gif";
  // RIFF files are told apart by the format tag at offset 8.
  if (has_at(head, 0, "RIFF") && has_at(head, 8, "WEBP")) return "image/webp";
  if (has_at(head, 0, "RIFF") && has_at(head, 8, "WAVE")) return "audio/wav";
  if (has_at(head, 0, "%PDF-")) return "application/pdf";
  if (starts_with_any(head, {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv})) return "application/zip";
  if (has_at(head, 0, "\x1F\x8B"sv)) return "application/gzip";
  if (has_at(head, 0, "\x28\xB5\x2F\xFD"sv)) return "application/zstd";
  if (has_at(head, 0, "7z\xBC\xAF\x27\x1C"sv)) return "application/x-7z-compressed";
  if (has_at(head, 0, "Rar!\x1A\x07"sv)) return "application/vnd.rar";
  if (has_at(head, 0, "BZh")) return "application/x-bzip2";
  // The literal is split because a hex escape takes every hex digit that follows it, so "\xFD7"
  // would be one escape; the sv suffix keeps the trailing zero byte in the length.
  if (has_at(head, 0, "\xFD" "7zXZ\x00"sv)) return "application/x-xz";
  // Twelve bytes cover the 4-byte size, "ftyp" and the brand.
  if (head.size() >= 12 && has_at(head, 4, "ftyp")) return mime_of_ftyp_brand(head);
  if (has_at(head, 0, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (has_at(head, 0, "ID3")) return "audio/mpeg";
  // Unguarded indexing needs at least 2 bytes, which sniff_mime ensures. The mask keeps the three
  // sync bits and the two layer bits; for example 0xFF 0xFB gives 0xFB & 0xE6 = 0xE2.
  if (head[0] == 0xFF && (head[1] & 0xE6) == 0xE2) return "audio/mpeg";  // MPEG layer III frame sync
  if (has_at(head, 0, "OggS")) return "audio/ogg";
  if (has_at(head, 0, "fLaC")) return "audio/flac";
  if (has_at(head, 0, "\x7F" "ELF"sv)) return "application/x-elf";
  if (has_at(head, 0, "MZ")) return "application/x-msdownload";
  if (starts_with_any(head, {"\xCF\xFA\xED\xFE"sv, "\xCE\xFA\xED\xFE"sv, "\xCA\xFE\xBA\xBE"sv})) {
    return "application/x-mach-binary";
  }
  if (has_at(head, 0, "#!")) return "text/x-shellscript";
  // An empty view means no rule matched.
  return {};
}

bool is_valid_utf8_prefix(Head head, std::size_t length) {
  return is_valid_utf8(text_of(head.first(length)));
}

constexpr std::array<std::string_view, 21> kPrecompressed = {
    "image/png",        "image/gif",        "video/mp4",           "audio/mp4",
    "audio/ogg",        "image/jpeg",       "image/webp",          "image/heic",
    "image/avif",       "video/webm",       "audio/mpeg",          "audio/flac",
    "video/quicktime",  "application/zip",  "application/pdf",     "application/gzip",
    "application/zstd", "application/x-xz", "application/vnd.rar", "application/x-bzip2",
    "application/x-7z-compressed"};

constexpr std::array<std::string_view, 4> kDangerous = {
    "application/x-elf", "text/x-shellscript", "application/x-msdownload", "application/x-mach-binary"};

constexpr std::array<std::string_view, 50> kBlockedExtensions = {
    "exe",  "sh",   "bat",     "cmd",      "ps1", "php", "js",  "mjs",   "msi",  "vbs",
    "scr",  "com",  "cjs",     "jse",      "vbe", "wsf", "wsh", "hta",   "pif",  "cpl",
    "msc",  "msp",  "lnk",     "reg",      "jar", "apk", "app", "dll",   "psm1", "bash",
    "zsh",  "command", "appimage", "deb",  "rpm", "html", "htm", "svg",  "xhtml", "mht",
    "py",   "docm", "xlsm",    "pptm",     "iso", "dmg", "pkg", "ps1xml", "url", "inf"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

}  // namespace

std::string_view sniff_mime(Head head) noexcept {
  if (head.empty()) return kOctetStream;
  // A single printable or white space ASCII byte counts as text.
  if (head.size() == 1) return is_control_byte(head[0]) || head[0] >= 0x80 ? kOctetStream : kTextPlain;
  if (const std::string_view mime = match_signature(head); !mime.empty()) return mime;
  return looks_like_text(head) ? kTextPlain : kOctetStream;
}

bool looks_like_text(Head head) noexcept {
  // Only the first kSniffWindowBytes are judged, so control bytes later in the content do not
  // matter.
  const std::size_t window = std::min(head.size(), kSniffWindowBytes);
  if (std::any_of(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(window), is_control_byte)) {
    return false;
  }
  // A character cut by the window (or by the caller) may leave up to three bytes of it.
  const std::size_t tries = std::min<std::size_t>(window, 4);
  // Accepts when the window is valid UTF-8 after dropping 0 to 3 trailing bytes; for example a
  // window ending in the first two bytes of a 3-byte character passes at cut 2.
  for (std::size_t cut = 0; cut < tries; ++cut) {
    if (is_valid_utf8_prefix(head, window - cut)) return true;
  }
  return false;
}

bool is_precompressed_mime(std::string_view mime) noexcept { return contains(kPrecompressed, mime); }

bool is_dangerous_mime(std::string_view mime) noexcept { return contains(kDangerous, mime); }

std::span<const std::string_view> blocked_extensions() noexcept {
  return kBlockedExtensions;
}

// Cleans the name as sanitize_filename starts to, then lowercases it and trims trailing white
// space and dots, so "run.EXE. " counts as "exe". The extension is what follows the last dot of
// the last path piece, so "x.tar.sh" gives "sh" and ".sh" is blocked too; a name with no dot is
// never blocked.
bool has_blocked_extension(std::string_view raw_name) {
  const std::string visible = drop_name_code_points(ensure_utf8(raw_name));
  const std::string name = to_ascii_lowercase(trim_end_if(visible, is_white_space_or_dot));
  const std::string_view piece = last_path_component(name).front();
  const std::size_t dot = piece.rfind('.');
  if (dot == std::string_view::npos) return false;
  return contains(kBlockedExtensions, piece.substr(dot + 1));
}

}  // namespace lumra::core
