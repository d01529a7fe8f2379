#include "lumra/core/safety/filename.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::core {
namespace {

struct NameCase {
  std::string input;
  std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }


class SanitizeFilename : public testing::TestWithParam<NameCase> {};

TEST_P(SanitizeFilename, YieldsTheSafeName) {
  EXPECT_EQ(sanitize_filename(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SanitizeFilename,
    testing::Values(
        // Last component, with either separator.
        NameCase{"../../etc/passwd", "passwd"}, NameCase{"C:\\Users\\me\\notes.txt", "notes.txt"},
        NameCase{"dir/sub/", "sub"},
        // Nothing usable left.
        NameCase{"", "file_001"}, NameCase{"/", "file_001"}, NameCase{"...", "file_001"},
        NameCase{" . ", "file_001"}, NameCase{"\\\\\\", "file_001"},
        NameCase{"\u200B\u200B", "file_001"},
        // The last non-empty piece is chosen before trimming; earlier pieces don't count.
        NameCase{"report.pdf/..", "file_001"}, NameCase{"docs/ . ", "file_001"},
        // Trimming at both ends only.
        NameCase{" .hidden. ", "hidden"}, NameCase{"a b.txt", "a b.txt"},
        NameCase{"\u3000name\u00A0", "name"},
        // Dropped characters join their neighbours; they are never replaced.
        NameCase{"a\tb.txt", "ab.txt"}, NameCase{"evil\u202Etxt.exe", "eviltxt.exe"},
        NameCase{"in\u2066vis\u2069ible\uFEFF", "invisible"}, NameCase{"x\u0085y", "xy"},
        // Reserved characters.
        NameCase{"what?<x>.txt", "what__x_.txt"}, NameCase{"a:b", "a_b"},
        NameCase{"\"q\"|*", "_q___"},
        // Device stems: only the part before the first dot, any letter case kept.
        NameCase{"CON", "_CON"}, NameCase{"con.txt", "_con.txt"}, NameCase{"Lpt9.log", "_Lpt9.log"},
        NameCase{"nul.tar.gz", "_nul.tar.gz"}, NameCase{"com0", "_com0"},
        NameCase{"com1.tar.gz", "_com1.tar.gz"}, NameCase{"com10", "com10"},
        NameCase{"console.txt", "console.txt"}, NameCase{"conx.txt", "conx.txt"},
        NameCase{".con", "_con"},
        // Invalid UTF-8 is converted before the rules run.
        NameCase{"bad\xFF.txt", "bad\uFFFD.txt"}));

TEST(SanitizeFilenameLength, NameOf255BytesIsKeptAnd256IsCut) {
  const std::string exact(255, 'a');
  EXPECT_EQ(sanitize_filename(exact), exact);
  EXPECT_EQ(sanitize_filename(std::string(256, 'a')), exact);
}

TEST(SanitizeFilenameLength, CutKeepsAShortExtension) {
  EXPECT_EQ(sanitize_filename(std::string(296, 'a') + ".txt"), std::string(251, 'a') + ".txt");
}

TEST(SanitizeFilenameLength, CutNeverSplitsACharacter) {
  // 'é' is two bytes; 125 of them plus "x" puts byte 251 inside a character.
  std::string stem = "x";
  for (int i = 0; i < 150; ++i) stem += "\u00E9";
  const std::string result = sanitize_filename(stem + ".txt");
  EXPECT_EQ(result, "x" + [] {
    std::string s;
    for (int i = 0; i < 125; ++i) s += "\u00E9";
    return s;
  }() + ".txt");
  EXPECT_EQ(result.size(), 255u);

  std::string odd = "xy";
  for (int i = 0; i < 150; ++i) odd += "\u00E9";
  EXPECT_EQ(sanitize_filename(odd + ".txt").size(), 254u);
}

TEST(SanitizeFilenameLength, CutStemLosesTrailingSpacesAndDots) {
  const std::string name = std::string(248, 'a') + " . ." + std::string(44, 'b') + ".txt";
  // The stem budget is 251 bytes: 248 letters then " . " -> trimmed back to the letters.
  EXPECT_EQ(sanitize_filename(name), std::string(248, 'a') + ".txt");
}

TEST(SanitizeFilenameLength, ExtensionOfSixteenBytesSurvivesAndSeventeenDoesNot) {
  const std::string fifteen_after_dot = "." + std::string(15, 'e');
  const std::string kept = sanitize_filename(std::string(300, 'a') + fifteen_after_dot);
  EXPECT_EQ(kept, std::string(255 - 16, 'a') + fifteen_after_dot);

  const std::string sixteen_after_dot = "." + std::string(16, 'e');
  EXPECT_EQ(sanitize_filename(std::string(300, 'a') + sixteen_after_dot), std::string(255, 'a'));
}

TEST(SanitizeFilenameLength, ReservedStemPushedOverTheLimitIsCut) {
  const std::string name = "con." + std::string(251, 'x');  // 255 bytes, extension too long to keep
  EXPECT_EQ(sanitize_filename(name), "_con." + std::string(250, 'x'));
}

TEST(SanitizeFilenameLength, NoExtensionCutKeepsTrailingSpace) {
  // Without a kept extension nothing is trimmed after the cut.
  const std::string name = std::string(254, 'a') + "  b";
  EXPECT_EQ(sanitize_filename(name), std::string(254, 'a') + " ");
}

TEST(PathComponents, LastPieceFirstWithEmptyPieces) {
  EXPECT_EQ(last_path_component("a/b\\c"), (std::vector<std::string_view>{"c", "b", "a"}));
  EXPECT_EQ(last_path_component("a//"), (std::vector<std::string_view>{"", "", "a"}));
  EXPECT_EQ(last_path_component(""), (std::vector<std::string_view>{""}));
}

TEST(TruncateToBytes, KeepsWholeCharactersOnly) {
  EXPECT_EQ(truncate_to_bytes("ab\u20ACc", 4), "ab");
  EXPECT_EQ(truncate_to_bytes("ab\u20ACc", 5), "ab\u20AC");
  EXPECT_EQ(truncate_to_bytes("abc", 10), "abc");
  EXPECT_EQ(truncate_to_bytes("\U0001F600", 3), "");
}

}  // namespace
}  // namespace lumra::core
