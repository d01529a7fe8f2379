/*
 * Validates, repairs and walks UTF-8, and encodes code points back into it. read_sequence is the
 * single decoder that the validity check, the lossy repair and code-point iteration all share. It
 * reports how many bytes one character spans, or the length of the invalid prefix to skip. The
 * file also lowercases ASCII and classifies white space.
 */
#include "lumra/core/text/utf8.h"

#include <cstdint>

namespace lumra::core {
namespace {

struct Sequence {
  std::size_t length;  // bytes consumed: the whole character, or the maximal invalid subpart
  bool valid;
};

// Reads one character starting at `pos`, following the Unicode table of well-formed
// byte sequences, so that an invalid one is reported with its maximal subpart.
Sequence read_sequence(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  // Every byte below 0x80 is a complete one-byte character.
  if (lead < 0x80) return {1, true};

  std::size_t length = 0;
  // Continuation bytes lie in 0x80–0xBF; only the second byte's range is narrowed per lead.
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 and F0 raise the floor to reject overlong forms, ED caps at 0x9F to exclude surrogates,
    // and F4 caps at 0x8F to stay at or below U+10FFFF.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    // C0, C1, stray continuation bytes and F5–FF each count as one invalid byte.
    return {1, false};
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= s.size()) return {i, false};
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t low = i == 1 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 1 ? second_high : std::uint8_t{0xBF};
    // The bad byte is not consumed, so it is read again as a new lead. For example, E2 82 41
    // yields a 2-byte invalid part followed by 'A'.
    if (b < low || b > high) return {i, false};
  }
  return {length, true};
}

}  // namespace

// Returns 0 for an invalid sequence; pos must be inside the string.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) noexcept {
  const Sequence seq = read_sequence(bytes, pos);
  return seq.valid ? seq.length : 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence seq = read_sequence(bytes, pos);
    if (!seq.valid) return false;
    pos += seq.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence seq = read_sequence(bytes, pos);
    if (seq.valid) {
      out.append(bytes.substr(pos, seq.length));
    } else {
      // One replacement character is written per maximal invalid subpart, not per byte.
      append_utf8(out, U'\uFFFD');
    }
    pos += seq.length;
  }
  return out;
}

std::string ensure_utf8(std::string_view bytes) {
  // Valid input is copied as is rather than rebuilt.
  return is_valid_utf8(bytes) ? std::string(bytes) : to_utf8_lossy(bytes);
}

std::string to_ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Bytes of 0x80 and above are never changed, so multibyte UTF-8 stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
  const Sequence seq = read_sequence(s, pos);
  const std::size_t start = pos;
  // Advances even on invalid input, so a loop over the text always makes progress.
  pos += seq.length;
  // Callers promise valid text; should one break the promise, it reads a replacement
  // character instead of bytes past the end.
  if (!seq.valid) return U'\uFFFD';
  switch (seq.length) {
    case 1:
      return byte(start);
    case 2:
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return ((byte(start) & 0x1F) << 6) | (byte(start + 1) & 0x3F);
    case 3:
      return ((byte(start) & 0x0F) << 12) | ((byte(start + 1) & 0x3F) << 6) | (byte(start + 2) & 0x3F);
    default:
      return ((byte(start) & 0x07) << 18) | ((byte(start + 1) & 0x3F) << 12) |
             ((byte(start + 2) & 0x3F) << 6) | (byte(start + 3) & 0x3F);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  const auto put = [&](char32_t v) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(v))); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+FFFD encodes as EF BF BD.
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// Covers the code points of Unicode's White_Space property; the default case covers U+2000 through
// U+200A.
bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace lumra::core
