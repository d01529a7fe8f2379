#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lumra/core/result.h"

namespace lumra::core::json {

// Strict JSON pull reader for documents that come from outside: exactly one value, only
// the four JSON white-space bytes around tokens, unsigned 64-bit integers as the only
// numbers a caller can take, strings unescaped to UTF-8 (surrogate pairs joined; lone
// surrogates, raw control characters and invalid UTF-8 refused), and containers nested
// at most kMaxDepth deep. Errors come in text order: the first fault in the text wins.
//
// Error messages, each followed by " at line L column C":
//   invalid type: {found}, expected {expected}     a value of another JSON kind
//   invalid value: {found}, expected u64           an integer below 0 or above 2^64 - 1
//   missing field `k` / duplicate field `k`        record rules (see record.h)
//   invalid length n, expected struct R with m elements
//   trailing characters                            anything but white space after the value
// plus syntax messages such as "expected `,` or `]`", "invalid number" or "lone surrogate
// in string". {found} describes the value as read: string "text" (unescaped), integer
// `-1` or floating point `1.5` / `1e3` (the number's literal text; a number with a
// fraction or an exponent is a floating point), boolean `true`, null, map, sequence.
//
// Position: L is 1 plus the line feeds read and C the bytes read since the last line
// feed, both counted up to and including the last byte the reader looked at when it
// stopped: the offending byte, the last byte of an offending value or key, the closing
// bracket of a record that lacks a field, or the last byte of a text that ended too
// early. C counts bytes, not characters; it is 0 only when reading stopped right after
// a line feed or before the first byte.

inline constexpr std::size_t kMaxDepth = 128;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;

  bool operator==(const Position&) const = default;
};

struct ReadError {
  std::string message;
  Position position;

  // The message with its position, as shown to users.
  [[nodiscard]] std::string text() const;
};

template <class T>
using ReadResult = Result<T, ReadError>;

enum class Form { Object, Array };

class Reader {
 public:
  // The reader borrows the text, which must outlive it.
  explicit Reader(std::string_view text) noexcept : text_(text) {}
  template <class Temporary>
    requires std::is_same_v<Temporary, std::string>
  explicit Reader(Temporary&&) = delete;

  // Scalars. A value of another kind fails with "invalid type" (after reading it whole,
  // so that its own syntax errors come first, unless it is a map or a sequence).
  [[nodiscard]] ReadResult<std::uint64_t> read_u64();
  [[nodiscard]] ReadResult<std::string> read_string();
  [[nodiscard]] ReadResult<bool> read_bool();
  // Consumes a null and returns true, or returns false and leaves any other value unread.
  [[nodiscard]] ReadResult<bool> take_null();
  // Reads one value of any kind, checking it as strictly as the typed readers would.
  [[nodiscard]] ReadResult<void> skip_value();

  // Containers. `begin_record` takes an object or an array ("expected struct {name}");
  // `begin_map` only an object and `begin_sequence` only an array, `expected` naming
  // what was wanted. Each opening counts one level against kMaxDepth.
  [[nodiscard]] ReadResult<Form> begin_record(std::string_view name);
  [[nodiscard]] ReadResult<void> begin_map(std::string_view expected);
  [[nodiscard]] ReadResult<void> begin_sequence(std::string_view expected);
  // Inside an object: the next member's key, with its ':' consumed so that the caller
  // reads or skips the value next; none once the closing '}' is consumed.
  [[nodiscard]] ReadResult<std::optional<std::string>> next_key();
  // Inside an array: true when another element follows (the caller reads or skips it),
  // false once the closing ']' is consumed.
  [[nodiscard]] ReadResult<bool> next_element();

  // Only white space may follow the value: else "trailing characters".
  [[nodiscard]] ReadResult<void> finish();

  // An error at the place where reading stopped, for rules that callers check.
  [[nodiscard]] ReadError error_here(std::string message) const;

 private:
  enum class Kind { Object, Array, String, Number, True, False, Null };

  struct Number {
    std::string_view literal;
    bool integer = true;
    bool negative = false;
    std::optional<std::uint64_t> value;  // set for an integer that fits in 64 bits
  };

  [[nodiscard]] ReadResult<Kind> peek_value();
  [[nodiscard]] ReadResult<void> open_container();
  [[nodiscard]] ReadResult<bool> next_member(char close);
  [[nodiscard]] ReadResult<void> read_literal(std::string_view word);
  [[nodiscard]] ReadResult<Number> read_number();
  [[nodiscard]] ReadResult<void> read_string_into(std::string& out);
  [[nodiscard]] ReadResult<void> read_escape(std::string& out);
  [[nodiscard]] ReadResult<void> read_unicode_escape(std::string& out);
  [[nodiscard]] ReadResult<char32_t> read_hex_escape();
  [[nodiscard]] ReadResult<void> read_utf8_sequence(std::string& out);
  [[nodiscard]] ReadError invalid_type(Kind found, std::string_view expected);
  [[nodiscard]] ReadError error_at(std::size_t consumed, std::string message) const;
  [[nodiscard]] ReadError error_at_next(std::string message) const;
  [[nodiscard]] ReadError unexpected_end() const;

  void skip_white_space() noexcept;
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const noexcept { return text_[pos_]; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool container_just_opened_ = false;
};

}  // namespace lumra::core::json
