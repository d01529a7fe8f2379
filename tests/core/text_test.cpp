/*
 * Pins the strict UTF-8 helpers and the two Base64 codecs to exact results. On the text side it
 * covers validation, single-character sequence length, lossy repair, code-point reading and
 * White_Space trimming. It also covers padded standard Base64 and unpadded URL-safe Base64, the
 * latter with its exact error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "lumra/core/text/base64.h"
#include "lumra/core/text/utf8.h"

namespace lumra::core {
namespace {

using namespace std::string_literals;

TEST(Utf8, StrictValidation) {
  // A NUL byte is valid UTF-8, so validity here says nothing about text versus binary.
  for (const std::string& valid : {""s, "abc"s, "\xC3\xA9"s, "\xE2\x82\xAC"s, "\xF0\x9F\x98\x80"s,
                                   "\xF4\x8F\xBF\xBF"s, "\0"s}) {
    EXPECT_TRUE(is_valid_utf8(valid)) << valid;
  }
  for (const std::string& invalid : {"\x80"s, "\xC0\xAF"s, "\xC1\xBF"s, "\xE0\x80\xAF"s,
                                     "\xED\xA0\x80"s, "\xF4\x90\x80\x80"s, "\xF5\x80\x80\x80"s,
                                     "\xE2\x82"s, "\xFF"s}) {
    EXPECT_FALSE(is_valid_utf8(invalid));
  }
}

TEST(Utf8, SequenceLengthIsZeroForAnythingButOneWholeCharacter) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"a\xC3\xA9", 1},       {"\xC3\xA9", 2},     {"\xE2\x82\xAC!", 3}, {"\xF0\x9F\x98\x80", 4},
      {"\xE2\x82", 0},        {"\xC0\xAF", 0},     {"\xED\xA0\x80", 0},  {"\xF4\x90\x80\x80", 0},
      {"\x80", 0},             {"\xFF", 0},
  };
  // Only the character starting at the given offset is measured: "a\xC3\xA9" gives 1 at offset 0
  // for the letter, and trailing bytes such as the '!' do not matter.
  for (const auto& [text, length] : cases) EXPECT_EQ(utf8_sequence_length(text, 0), length) << text;
  EXPECT_EQ(utf8_sequence_length("a\xC3\xA9", 1), 2u);
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // The examples of the Unicode standard's recommended practice (U+FFFD substitution).
  EXPECT_EQ(to_utf8_lossy("a\xF1\x80\x80" "b"), "a\uFFFD" "b");   // truncated 4-byte: one
  // Split into maximal subparts as E1 80 | E2 | F0 91 92 | F1 BF, which gives four replacements,
  // and then 0x41 stays as 'A'.
  EXPECT_EQ(to_utf8_lossy("\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"),
            "\uFFFD\uFFFD\uFFFD\uFFFD" "A");
  EXPECT_EQ(to_utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");           // overlong: each byte
  EXPECT_EQ(to_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate: each byte
  EXPECT_EQ(to_utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, CodePointReaderStaysInsideInvalidText) {
  const std::string truncated = "a\xE2\x82";
  std::size_t pos = 1;
  // Read from offset 1, the cut-off character yields one U+FFFD and moves pos to the end of the
  // text, never past it.
  EXPECT_EQ(next_code_point(truncated, pos), U'\uFFFD');
  EXPECT_EQ(pos, truncated.size());
  // A trailing partial character is neither read as white space nor dropped.
  EXPECT_EQ(trim_white_space(" \xF0\x9F"), "\xF0\x9F");
}

TEST(Utf8, WhiteSpaceTrimUsesTheUnicodeProperty) {
  EXPECT_EQ(trim_white_space("\t\n\v\f\r \u0085\u00A0\u1680\u2000\u200Akey\u2028\u2029\u202F\u205F\u3000"),
            "key");
  EXPECT_EQ(trim_white_space("\u200Bkey"), "\u200Bkey");  // zero-width space is not White_Space
  // Text made only of white space trims to empty, while inner spaces are kept.
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
}

TEST(Base64, StandardRoundTripIsPaddedAndStrict) {
  const Bytes data = {0xFB, 0xFF, 0x00, 0x10};
  // The bytes 0xFB 0xFF encode to '+' and '/', the two characters where the standard and URL
  // alphabets differ; the URL test below gives '-_' for the same bytes.
  EXPECT_EQ(base64_encode(data), "+/8AEA==");
  EXPECT_EQ(base64_decode("+/8AEA=="), data);
  // Empty input decodes to an empty byte vector, not to a failure.
  EXPECT_EQ(base64_decode(""), Bytes{});
  EXPECT_FALSE(base64_decode("+/8AEA").has_value());     // padding is required
  EXPECT_FALSE(base64_decode("-_8AEA==").has_value());   // URL alphabet is not standard
  EXPECT_FALSE(base64_decode("+/8AEA==x").has_value());  // nothing may follow
}

TEST(Base64Url, EncodesWithoutPadding) {
  EXPECT_EQ(base64url_encode(Bytes{0xFB, 0xFF, 0x00, 0x10}), "-_8AEA");
  EXPECT_EQ(base64url_encode(Bytes{}), "");
  EXPECT_EQ(base64url_decode("-_8AEA").value(), (Bytes{0xFB, 0xFF, 0x00, 0x10}));
}

TEST(Base64Url, StrictDecoderErrorTexts) {
  // error() is read without a has_value check, so every text passed here must fail to decode.
  const auto error_of = [](std::string_view text) { return base64url_decode(text).error().message(); };
  // The symbol is reported as its byte value and the offset counts from 0: '+' is 43 at offset 2.
  EXPECT_EQ(error_of("ab+c"), "Invalid symbol 43, offset 2.");
  EXPECT_EQ(error_of("abc/"), "Invalid symbol 47, offset 3.");
  EXPECT_EQ(error_of("AA=="), "Invalid symbol 61, offset 2.");
  EXPECT_EQ(error_of("ab c"), "Invalid symbol 32, offset 2.");
  // A length of 5 leaves one character over after four, and no unpadded Base64 text can have that
  // length.
  EXPECT_EQ(error_of("abcde"), "Invalid input length: 5");
  EXPECT_EQ(error_of("AB"), "Invalid last symbol 66, offset 1.");   // 'B' leaves a 1 bit unused
  EXPECT_EQ(error_of("AAB"), "Invalid last symbol 66, offset 2.");  // 2 unused bits set
  // The same lengths pass when the unused bits are zero: 'Q' is 010000 with its low 4 bits clear,
  // and 'E' is 000100 with its low 2 bits clear.
  EXPECT_TRUE(base64url_decode("AQ").has_value());
  EXPECT_TRUE(base64url_decode("AAE").has_value());
}

}  // namespace
}  // namespace lumra::core
