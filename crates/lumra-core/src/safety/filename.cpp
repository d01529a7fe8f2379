/*
 * Turns an untrusted name into one file name component. It repairs the UTF-8, drops invisible and
 * control code points, keeps the last non-empty path component, replaces characters Windows
 * reserves with '_', trims white space and dots from both ends, prefixes a reserved device stem
 * with '_', and caps the byte length. When nothing is left, it returns kFallbackFileName.
 * has_blocked_extension in the MIME code reuses the drop and path splitting helpers here.
 */
#include "lumra/core/safety/filename.h"

#include <algorithm>
#include <array>

#include "lumra/core/text/utf8.h"

namespace lumra::core {
namespace {

// Counts the dot; longer extensions are not kept when the name is cut.
constexpr std::size_t kMaxKeptExtensionBytes = 16;
constexpr std::string_view kReservedCharacters = "<>:\"|?*";

// Device names that Windows reserves whatever the extension; a file that lands on a
// shared or synced drive must not be one of them.
constexpr std::array<std::string_view, 24> kReservedStems = {
    "con",  "prn",  "aux",  "nul",  "com0", "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt0", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Pieces come last first, so "a/b/" gives "b".
std::string_view last_non_empty_component(std::string_view text) {
  for (const std::string_view piece : last_path_component(text)) {
    if (!piece.empty()) return piece;
  }
  return {};
}

void replace_reserved_characters(std::string& name) {
  std::replace_if(
      name.begin(), name.end(),
      [](char c) { return kReservedCharacters.find(c) != std::string_view::npos; }, '_');
}

// The stem is everything before the first dot, compared in lower case, so "CON" and "con.tar.gz"
// match and "conx" does not.
bool has_reserved_device_stem(std::string_view name) {
  const std::string stem = to_ascii_lowercase(name.substr(0, name.find('.')));
  return std::find(kReservedStems.begin(), kReservedStems.end(), stem) != kReservedStems.end();
}

// When the last dot is not at index 0 and the extension, dot included, has at most 16 bytes, the
// stem is cut to leave room for it, and any white space or dots left at the cut end are trimmed.
// Otherwise the whole name is cut, both times on a character boundary.
std::string cap_length(std::string_view name) {
  if (name.size() <= kMaxFileNameBytes) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
    const std::string_view extension = name.substr(dot);
    const std::string_view stem =
        trim_end_if(truncate_to_bytes(name.substr(0, dot), kMaxFileNameBytes - extension.size()),
                    is_white_space_or_dot);
    return std::string(stem).append(extension);
  }
  return std::string(truncate_to_bytes(name, kMaxFileNameBytes));
}

}  // namespace

bool is_white_space_or_dot(char32_t cp) noexcept { return cp == U'.' || is_white_space(cp); }

// C0 controls, DEL and C1 controls, zero-width and direction marks, bidirectional embeddings and
// overrides, isolates, and the byte order mark.
bool is_dropped_name_code_point(char32_t cp) noexcept {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string drop_name_code_points(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!is_dropped_name_code_point(next_code_point(text, pos))) {
      kept.append(text.substr(start, pos - start));
    }
  }
  return kept;
}

// Splits on both '/' and '\\' from the end, so the pieces come in reverse order and there is
// always at least one; "a\\b/c" gives {"c", "b", "a"}.
std::vector<std::string_view> last_path_component(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t end = text.size();
  for (std::size_t i = text.size(); i > 0; --i) {
    if (is_separator(text[i - 1])) {
      pieces.push_back(text.substr(i, end - i));
      end = i - 1;
    }
  }
  pieces.push_back(text.substr(0, end));
  return pieces;
}

// `cut` is the first byte left out; for max 4 and "ab" followed by a 3-byte character, bytes 4 and
// 3 are continuation bytes, so the result is "ab".
std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string sanitize_filename(std::string_view raw_name) {
  const std::string visible = drop_name_code_points(ensure_utf8(raw_name));
  std::string name(last_non_empty_component(visible));
  replace_reserved_characters(name);
  name = std::string(trim_if(name, is_white_space_or_dot));
  // "con.txt" becomes "_con.txt".
  if (has_reserved_device_stem(name)) name = "_" + name;
  name = cap_length(name);
  if (name.empty()) return std::string(kFallbackFileName);
  return name;
}

}  // namespace lumra::core
