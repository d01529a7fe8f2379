/*
 * Pull-style JSON reader over one text view, with a byte offset `pos_` that only moves forward. A
 * caller peeks the kind of the next value, then reads a scalar, or opens a record, map or sequence
 * and walks it with next_key or next_element until they report the close, and ends with finish.
 * `depth_` and `container_just_opened_` are shared between open_container and next_member, and
 * only next_member's closing bracket lowers `depth_`, so every container opened must be walked to
 * its end. Errors hold only a consumed byte count, which error_at turns into a line and column
 * when the error is built.
 */
#include "lumra/core/json/reader.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "lumra/core/text/hex.h"
#include "lumra/core/text/utf8.h"

// Hand-written: no Debian JSON library reports these texts with a line and column, tells
// a duplicate record field apart, or reads numbers as exact u64 values while telling a
// sign, a fraction, an exponent and an overflow apart.

namespace lumra::core::json {
namespace {

// Only JSON's four white space bytes are skipped; a form feed or vertical tab is "expected a
// value".
bool is_json_white_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// For example, literal "1.5" with integer false gives "floating point `1.5`".
std::string describe_number(std::string_view literal, bool integer) {
  return (integer ? "integer `" : "floating point `") + std::string(literal) + "`";
}

}  // namespace

std::string ReadError::text() const {
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

// The line comes from the line feeds among the first `consumed` bytes (clamped to the text size),
// and the column from the bytes after the last one; for "ab\ncd" with 5 consumed, one line feed
// sits at index 2, so the column is 5 - 2 - 1 = 2.
ReadError Reader::error_at(std::size_t consumed, std::string message) const {
  const std::string_view read = text_.substr(0, std::min(consumed, text_.size()));
  Position position;
  const std::size_t last_line_feed = read.rfind('\n');
  position.line += static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  position.column = last_line_feed == std::string_view::npos ? read.size() : read.size() - last_line_feed - 1;
  return ReadError{std::move(message), position};
}

// Counts the offending character as consumed, so the column names that character itself; at the
// end of the text it reports the end instead.
ReadError Reader::error_at_next(std::string message) const {
  if (at_end()) return unexpected_end();
  return error_at(pos_ + 1, std::move(message));
}

ReadError Reader::unexpected_end() const { return error_at(text_.size(), "unexpected end of input"); }

// Points at the last consumed byte, for faults found only after a token has been read.
ReadError Reader::error_here(std::string message) const { return error_at(pos_, std::move(message)); }

void Reader::skip_white_space() noexcept {
  while (!at_end() && is_json_white_space(peek())) ++pos_;
}

// Skips white space and classifies by the first byte without consuming it; 't', 'f' and 'n' are
// chosen by their first letter alone, and read_literal checks the rest of the spelling.
ReadResult<Reader::Kind> Reader::peek_value() {
  skip_white_space();
  if (at_end()) return unexpected(unexpected_end());
  switch (peek()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default:
      if (peek() == '-' || is_digit(peek())) return Kind::Number;
      return unexpected(error_at_next("expected a value"));
  }
}

// Consumes `word` byte by byte; on a mismatch, the error names the first differing character.
ReadResult<void> Reader::read_literal(std::string_view word) {
  for (const char expected : word) {
    if (at_end() || peek() != expected) return unexpected(error_at_next("invalid literal"));
    ++pos_;
  }
  return {};
}

// Precondition: `pos_` is at '-' or a digit, as peek_value reports for Kind::Number, since the
// first peek is unguarded. The result always carries the literal and flags, and carries a value
// only for a non-negative integer that fits in u64.
ReadResult<Reader::Number> Reader::read_number() {
  const std::size_t start = pos_;
  Number number;
  if (peek() == '-') {
    number.negative = true;
    ++pos_;
  }
  if (at_end() || !is_digit(peek())) return unexpected(error_at_next("invalid number"));

  // Emptied on the first overflow and left empty, while the remaining digits are still consumed.
  std::optional<std::uint64_t> value = 0;
  const auto take_digits = [&](bool accumulate) {
    for (; !at_end() && is_digit(peek()); ++pos_) {
      if (!accumulate || !value) continue;
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Overflow test without wrapping: with 1844674407370955161 so far, digit 5 passes, since
      // (max - 5) / 10 = 1844674407370955161, and yields max, while digit 6 fails, since (max - 6)
      // / 10 = 1844674407370955160.
      if (*value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        value.reset();
      } else {
        value = *value * 10 + digit;
      }
    }
  };
  // A lone "0" is allowed, and value stays 0; "01" is rejected at the second digit.
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return unexpected(error_at_next("invalid number"));
  } else {
    take_digits(true);
  }
  if (!at_end() && peek() == '.') {
    number.integer = false;
    ++pos_;
    if (at_end() || !is_digit(peek())) return unexpected(error_at_next("invalid number"));
    // Fraction and exponent digits are only consumed; integer is already false, so no value is
    // kept.
    take_digits(false);
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    number.integer = false;
    ++pos_;
    // An exponent sign is optional, but at least one digit must follow it.
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end() || !is_digit(peek())) return unexpected(error_at_next("invalid number"));
    take_digits(false);
  }
  number.literal = text_.substr(start, pos_ - start);
  // "-0", "1e2" and an overflowing integer all come back without a value, which read_u64 tells
  // apart by the flags.
  if (number.integer && !number.negative) number.value = value;
  return number;
}

// Reads exactly four hex digits into one UTF-16 unit; for example "00e9" gives 0xE9.
ReadResult<char32_t> Reader::read_hex_escape() {
  char32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return unexpected(unexpected_end());
    const int digit = hex_digit_value(peek());
    if (digit < 0) return unexpected(error_at_next("invalid \\u escape"));
    unit = unit * 16 + static_cast<char32_t>(digit);
    ++pos_;
  }
  return unit;
}

ReadResult<void> Reader::read_utf8_sequence(std::string& out) {
  const std::size_t length = utf8_sequence_length(text_, pos_);
  if (length == 0) return unexpected(error_at_next("invalid UTF-8 in string"));
  out.append(text_.substr(pos_, length));
  pos_ += length;
  return {};
}

// A \u escape, or a surrogate pair of two, as UTF-8; `pos_` is past the 'u'.
ReadResult<void> Reader::read_unicode_escape(std::string& out) {
  auto unit = read_hex_escape();
  if (!unit) return unexpected(std::move(unit.error()));
  char32_t code_point = *unit;
  // A low surrogate cannot start a pair.
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return unexpected(error_here("lone surrogate in string"));
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return unexpected(error_here("lone surrogate in string"));
    pos_ += 2;
    auto low = read_hex_escape();
    if (!low) return unexpected(std::move(low.error()));
    if (*low < 0xDC00 || *low > 0xDFFF) return unexpected(error_here("lone surrogate in string"));
    // Joins the pair; for example D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(out, code_point);
  return {};
}

// One escape sequence; `pos_` is past the backslash.
ReadResult<void> Reader::read_escape(std::string& out) {
  if (at_end()) return unexpected(unexpected_end());
  const char escape = peek();
  ++pos_;
  switch (escape) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': return read_unicode_escape(out);
    // `pos_` is already past the escape letter, so error_here points at that letter.
    default: return unexpected(error_here("invalid escape"));
  }
}

// Precondition: `pos_` is at the opening quotation mark, which is skipped unchecked. The decoded
// content is appended to `out`, so on failure `out` may hold a partial string.
ReadResult<void> Reader::read_string_into(std::string& out) {
  ++pos_;  // the opening quotation mark
  while (true) {
    if (at_end()) return unexpected(unexpected_end());
    const auto byte = static_cast<unsigned char>(peek());
    if (byte == '"') {
      ++pos_;
      return {};
    }
    // Raw bytes below 0x20 must be escaped in JSON strings.
    if (byte < 0x20) return unexpected(error_at_next("control character in string"));
    // Bytes from 0x80 must form a whole valid UTF-8 sequence, which is copied unchanged.
    if (byte >= 0x80) {
      if (auto ok = read_utf8_sequence(out); !ok) return ok;
    } else if (byte == '\\') {
      ++pos_;
      if (auto ok = read_escape(out); !ok) return ok;
    } else {
      out.push_back(peek());
      ++pos_;
    }
  }
}

// Consumes a mismatched scalar so the message can quote it, such as "invalid type: string \"abc\",
// expected u64"; an object or array is not consumed, and the error points at its bracket.
ReadError Reader::invalid_type(Kind found, std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  switch (found) {
    case Kind::Object: return error_at_next("invalid type: map" + tail);
    case Kind::Array: return error_at_next("invalid type: sequence" + tail);
    case Kind::String: {
      std::string value;
      if (auto ok = read_string_into(value); !ok) return std::move(ok.error());
      return error_here("invalid type: string \"" + value + "\"" + tail);
    }
    case Kind::Number: {
      auto number = read_number();
      if (!number) return std::move(number.error());
      return error_here("invalid type: " + describe_number(number->literal, number->integer) + tail);
    }
    case Kind::True:
    case Kind::False: {
      const bool value = found == Kind::True;
      if (auto ok = read_literal(value ? "true" : "false"); !ok) return std::move(ok.error());
      return error_here(std::string("invalid type: boolean `") + (value ? "true" : "false") + "`" + tail);
    }
    case Kind::Null:
      if (auto ok = read_literal("null"); !ok) return std::move(ok.error());
      return error_here("invalid type: null" + tail);
  }
  // Reached only for a Kind value outside the enumerators handled above.
  return error_here("invalid type" + tail);
}

// A negative or overflowing integer is an "invalid value", while a fraction or exponent is an
// "invalid type"; for example "-3" gives "invalid value: integer `-3`, expected u64", and "1.0"
// gives "invalid type: floating point `1.0`, expected u64".
ReadResult<std::uint64_t> Reader::read_u64() {
  auto kind = peek_value();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::Number) return unexpected(invalid_type(*kind, "u64"));
  auto number = read_number();
  if (!number) return unexpected(std::move(number.error()));
  if (number->value) return *number->value;
  const std::string found = describe_number(number->literal, number->integer);
  return unexpected(error_here((number->integer ? "invalid value: " : "invalid type: ") + found + ", expected u64"));
}

ReadResult<std::string> Reader::read_string() {
  auto kind = peek_value();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::String) return unexpected(invalid_type(*kind, "a string"));
  std::string value;
  if (auto ok = read_string_into(value); !ok) return unexpected(std::move(ok.error()));
  return value;
}

ReadResult<bool> Reader::read_bool() {
  auto kind = peek_value();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::True && *kind != Kind::False) return unexpected(invalid_type(*kind, "a boolean"));
  const bool value = *kind == Kind::True;
  if (auto ok = read_literal(value ? "true" : "false"); !ok) return unexpected(std::move(ok.error()));
  return value;
}

// Returns false without consuming a non-null value, so the caller can read it next; only white
// space has been skipped.
ReadResult<bool> Reader::take_null() {
  auto kind = peek_value();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::Null) return false;
  if (auto ok = read_literal("null"); !ok) return unexpected(std::move(ok.error()));
  return true;
}

// Recursion is bounded: every container level passes open_container's depth check.
ReadResult<void> Reader::skip_value() {
  auto kind = peek_value();
  if (!kind) return unexpected(std::move(kind.error()));
  switch (*kind) {
    case Kind::Object:
    case Kind::Array: {
      if (auto ok = open_container(); !ok) return ok;
      const bool object = *kind == Kind::Object;
      while (true) {
        // Objects read and drop each key, and consume its ':', so that both forms reduce to "is
        // there another member".
        auto more = object ? next_key().map([](const auto& key) { return key.has_value(); }) : next_element();
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
    case Kind::String: {
      std::string ignored;
      return read_string_into(ignored);
    }
    case Kind::Number: {
      auto number = read_number();
      if (!number) return unexpected(std::move(number.error()));
      return {};
    }
    case Kind::True: return read_literal("true");
    case Kind::False: return read_literal("false");
    case Kind::Null: return read_literal("null");
  }
  return {};
}

// The check comes before the increment, so exactly kMaxDepth nested levels are allowed. Setting
// the flag lets the first next_member skip the comma test.
ReadResult<void> Reader::open_container() {
  if (depth_ == kMaxDepth) {
    return unexpected(error_at_next("nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
  }
  ++depth_;
  ++pos_;
  container_just_opened_ = true;
  return {};
}

// Accepts either an object or an array form and reports which one, so the caller walks it with
// next_key or next_element.
ReadResult<Form> Reader::begin_record(std::string_view name) {
  auto kind = peek_value();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::Object && *kind != Kind::Array) {
    return unexpected(invalid_type(*kind, "struct " + std::string(name)));
  }
  if (auto ok = open_container(); !ok) return unexpected(std::move(ok.error()));
  return *kind == Kind::Object ? Form::Object : Form::Array;
}

ReadResult<void> Reader::begin_map(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::Object) return unexpected(invalid_type(*kind, expected));
  return open_container();
}

ReadResult<void> Reader::begin_sequence(std::string_view expected) {
  auto kind = peek_value();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::Array) return unexpected(invalid_type(*kind, expected));
  return open_container();
}

// Shared step of objects and arrays: consumes the ',' before a further member, or the
// closing bracket.
ReadResult<bool> Reader::next_member(char close) {
  skip_white_space();
  if (at_end()) return unexpected(unexpected_end());
  // The flag is cleared on every call, so only the first call after opening skips the comma; "[]"
  // closes on that call.
  const bool first = std::exchange(container_just_opened_, false);
  if (peek() == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) return true;
  if (peek() != ',') return unexpected(error_at_next(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
  ++pos_;
  skip_white_space();
  // Rejects "[1,]", pointing at the closing bracket.
  if (!at_end() && peek() == close) return unexpected(error_at_next("trailing comma"));
  return true;
}

// An empty optional means the object has closed. Otherwise the key and its ':' are consumed, and
// the value is left for the caller.
ReadResult<std::optional<std::string>> Reader::next_key() {
  auto more = next_member('}');
  if (!more) return unexpected(std::move(more.error()));
  if (!*more) return std::optional<std::string>{};
  if (at_end() || peek() != '"') return unexpected(error_at_next("expected a string key"));
  std::string key;
  if (auto ok = read_string_into(key); !ok) return unexpected(std::move(ok.error()));
  skip_white_space();
  if (at_end() || peek() != ':') return unexpected(error_at_next("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

ReadResult<bool> Reader::next_element() { return next_member(']'); }

// Only white space may follow the last value.
ReadResult<void> Reader::finish() {
  skip_white_space();
  if (!at_end()) return unexpected(error_at_next("trailing characters"));
  return {};
}

}  // namespace lumra::core::json
