/*
 * Encodes bytes to standard padded Base64 and to unpadded URL-safe Base64 through libsodium, and
 * decodes both forms. The standard decoder uses libsodium. The URL-safe decoder uses a
 * compile-time table that maps each byte to its 6-bit value or to kInvalid. That table lets it
 * report the offending symbol and offset.
 */
#include "lumra/core/text/base64.h"

#include <sodium.h>

#include <array>
#include <string>

namespace lumra::core {
namespace {

std::string encode_with(std::span<const std::uint8_t> bytes, int variant) {
  // The length libsodium gives includes room for its terminating NUL, so the string starts one
  // byte too long.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();  // libsodium counts the terminating NUL
  return out;
}

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_url_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kUrlTable = make_url_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // Leaves room for a final partial group: 8 characters give 6 + 3 = 9 bytes, and the result is
  // trimmed to the decoded length below.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // A null ignore set means any character outside the alphabet stops decoding, and the end check
  // then rejects it.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode_with(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string Base64UrlError::message() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      // The symbol is a byte, so it is printed as its decimal value.
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(position) + ".";
    case Kind::InvalidLength:
      // For this kind, position holds the whole input length.
      return "Invalid input length: " + std::to_string(position);
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(position) +
             ".";
  }
  // Reached only for a kind value outside the three enumerators.
  return {};
}

// Hand-written rather than libsodium's decoder because callers show the exact symbol
// and offset that made a key or signature unreadable.
Result<Bytes, Base64UrlError> base64url_decode(std::string_view text) {
  using Kind = Base64UrlError::Kind;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto symbol = static_cast<std::uint8_t>(text[i]);
    if (kUrlTable[symbol] == kInvalid) return unexpected(Base64UrlError{Kind::InvalidSymbol, symbol, i});
  }
  // A lone trailing symbol carries 6 bits, fewer than a byte, so a remainder of 1 can never be
  // valid.
  const std::size_t tail = text.size() % 4;
  if (tail == 1) return unexpected(Base64UrlError{Kind::InvalidLength, 0, text.size()});
  if (tail != 0) {
    const auto last = static_cast<std::uint8_t>(text.back());
    // Two trailing symbols give 12 bits, of which 8 are used, leaving the low 4 of the last
    // symbol. Three give 18 bits, of which 16 are used, leaving 2. For example, "QR" fails because
    // R maps to 17, and 17 & 0x0F is 1.
    const std::uint8_t unused_bits_mask = tail == 2 ? 0x0F : 0x03;
    if ((kUrlTable[last] & unused_bits_mask) != 0) {
      return unexpected(Base64UrlError{Kind::InvalidLastSymbol, last, text.size() - 1});
    }
  }

  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    // Each symbol adds 6 bits. The bit count runs 6, 12→4, 10→2, 8→0, so a byte is emitted after
    // each of the last three symbols of a group.
    accumulator = (accumulator << 6) | kUrlTable[static_cast<std::uint8_t>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Keeps only the undelivered low bits, so the accumulator never holds more than 13 bits.
      accumulator &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace lumra::core
