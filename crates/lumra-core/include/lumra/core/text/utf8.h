#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumra::core {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the well-formed character that starts at `pos`, or 0 when the bytes there
// do not form one (a stray byte, an overlong, a surrogate or a character cut short).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) noexcept;

// Replaces each maximal invalid subpart with U+FFFD; valid input comes back unchanged.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

// The bytes themselves when they are valid UTF-8, else their lossy conversion.
[[nodiscard]] std::string ensure_utf8(std::string_view bytes);

// Copy with the ASCII letters A-Z lowered and every other byte unchanged.
[[nodiscard]] std::string to_ascii_lowercase(std::string_view text);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it. On invalid
// input it gives U+FFFD for each maximal invalid subpart and never reads past the end.
[[nodiscard]] char32_t next_code_point(std::string_view valid_utf8, std::size_t& pos) noexcept;

void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point) noexcept;

// Removes leading / trailing characters of valid UTF-8 while `drop(code_point)` holds.
template <class Predicate>
[[nodiscard]] std::string_view trim_start_if(std::string_view s, Predicate drop) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!drop(next_code_point(s, next))) break;
    begin = next;
  }
  return s.substr(begin);
}

template <class Predicate>
[[nodiscard]] std::string_view trim_end_if(std::string_view s, Predicate drop) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!drop(next_code_point(s, next))) break;
    end = start;
  }
  return s.substr(0, end);
}

template <class Predicate>
[[nodiscard]] std::string_view trim_if(std::string_view s, Predicate drop) noexcept {
  return trim_end_if(trim_start_if(s, drop), drop);
}

[[nodiscard]] inline std::string_view trim_white_space(std::string_view valid_utf8) noexcept {
  return trim_if(valid_utf8, is_white_space);
}

}  // namespace lumra::core
