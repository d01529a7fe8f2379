// The vault's pure naming rules and its key parsing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lumra/core/text/base64.h"
#include "services/vault/names.h"

namespace lumra::testing_support {
namespace {

// Each case checks that split_name cuts at the last dot unless that dot begins the name:
// ".profile" keeps no extension, while ".env.local" still splits at its second dot, and
// "trailing." keeps the lone final dot as its extension.
TEST(SplitName, CutsAtTheLastDotUnlessItStartsTheName) {
  const struct {
    std::string_view name, stem, extension;
  } cases[] = {
      {"report.tar.gz", "report.tar", ".gz"},
      {".profile", ".profile", ""},
      {"README", "README", ""},
      {"photo.jpg", "photo", ".jpg"},
      {"trailing.", "trailing", "."},
      {"", "", ""},
      {".env.local", ".env", ".local"},
  };
  // Besides the expected parts, the stem and extension joined again must give back the whole name,
  // so no byte is dropped or added by the split.
  for (const auto& test : cases) {
    const services::NameParts parts = services::split_name(test.name);
    EXPECT_EQ(parts.stem, test.stem) << test.name;
    EXPECT_EQ(parts.extension, test.extension) << test.name;
    EXPECT_EQ(std::string(parts.stem) + std::string(parts.extension), test.name);
  }
  // numbered_name puts " (n)" between stem and extension, giving "archive.tar" + " (12)" + ".gz";
  // for ".env" the whole name is the stem, so the number goes at the very end.
  EXPECT_EQ(services::numbered_name(services::split_name("archive.tar.gz"), 12),
            "archive.tar (12).gz");
  EXPECT_EQ(services::numbered_name(services::split_name(".env"), 1), ".env (1)");
}

TEST(ValidateVaultFileName, AcceptsOnePlainComponentEndingInLumra) {
  for (const std::string& name : std::vector<std::string>{
           "a.lumra", "notes (1).txt.lumra", "caf\u00e9.lumra", "a b.lumra", "x.lumra.lumra"}) {
    EXPECT_TRUE(services::validate_vault_file_name(name).has_value()) << name;
  }
  // The refused names cover an empty or dot-led stem, a wrong or upper-case ending, either slash,
  // any ".." pair and an embedded NUL; the NUL case passes its length of 9 explicitly, since
  // building it from the literal alone would stop at the NUL.
  for (const std::string& name : std::vector<std::string>{
           ".lumra", "x.lumra.txt", ".a.lumra", "a/b.lumra", "a\\b.lumra", "a..lumra", "a..b.lumra",
           "", "lumra", "a.lumr", "a.LUMRA", "/a.lumra", "a.lumra/", std::string("a\0b.lumra", 9),
           "../a.lumra"}) {
    auto refused = services::validate_vault_file_name(name);
    ASSERT_FALSE(refused.has_value()) << name;
    // Every refusal carries the same message, whichever rule the name broke.
    EXPECT_EQ(refused.error(), "invalid vault filename") << name;
  }
}

TEST(VaultNameCandidate, FitsAFileNameKeepingNumberExtensionAndLumra) {
  const std::string e_acute = "\u00e9";
  std::string accented;
  // 124 characters of two bytes each make a 248-byte stem; with ".txt.lumra" (10 bytes) only 245
  // bytes remain for the stem, and 245 would split a character, so 244 is kept.
  for (int i = 0; i < 124; ++i) accented += e_acute;
  // Worked limits: 245 x's + ".txt" + ".lumra" is exactly 255 bytes, so one more x is cut; " (12)"
  // takes 5 bytes, leaving 255-4-6-5 = 240 x's; " (9999)" takes 7, leaving 238; a 17-byte
  // extension gives 233 + 12 + 4 + 6 = 255 after cutting it to 11 e's.
  const struct {
    std::string source;
    int n;
    std::string candidate;
  } cases[] = {
      {"notes.txt", 0, "notes.txt.lumra"},
      {"notes.txt", 3, "notes (3).txt.lumra"},
      {"Makefile", 1, "Makefile (1).lumra"},
      // 249 bytes: the name with ".lumra" is exactly 255 bytes.
      {std::string(245, 'x') + ".txt", 0, std::string(245, 'x') + ".txt.lumra"},
      {std::string(246, 'x') + ".txt", 0, std::string(245, 'x') + ".txt.lumra"},
      {std::string(245, 'x') + ".txt", 12, std::string(240, 'x') + " (12).txt.lumra"},
      {std::string(251, 'x') + ".txt", 9999, std::string(238, 'x') + " (9999).txt.lumra"},
      // Two bytes a character: the cut goes back to the end of the last whole one.
      {accented + ".txt", 0, accented.substr(0, 244) + ".txt.lumra"},
      // A cut that would end in "." leaves it out, so that no ".." comes of it.
      {std::string(244, 'a') + ".bbbbb.txt", 0, std::string(244, 'a') + ".txt.lumra"},
      {std::string(243, 'a') + ". bbbb.txt", 0, std::string(243, 'a') + ".txt.lumra"},
      // An extension of 16 bytes stays; a longer one is cut with the stem.
      {std::string(234, 's') + "." + std::string(15, 'e'), 0,
       std::string(233, 's') + "." + std::string(15, 'e') + ".lumra"},
      {std::string(233, 's') + "." + std::string(16, 'e'), 1,
       std::string(233, 's') + "." + std::string(11, 'e') + " (1).lumra"},
      {"a." + std::string(250, 'e'), 0, "a." + std::string(247, 'e') + ".lumra"},
      // A stem of blanks cut to fit leaves nothing, which would hide the name.
      {std::string(251, ' ') + ".txt", 0, "file_001.txt.lumra"},
      {std::string(251, ' ') + ".txt", 2, "file_001 (2).txt.lumra"},
      // What the vault's name check refuses is mended; the rest stays as it is.
      {"notes..txt", 0, "notes.txt.lumra"},
      {"a...b..c", 1, "a.b (1).c.lumra"},
      {"report.", 0, "report.lumra"},
      {"a\\b.txt", 0, "a_b.txt.lumra"},
      {"..", 0, "file_001.lumra"},
      {"", 0, "file_001.lumra"},
      {"   .txt", 0, "   .txt.lumra"},
  };
  // Each candidate is also held to at most 255 bytes and to passing validate_vault_file_name, so
  // for every case here the builder yields a name the vault's own check accepts.
  for (const auto& test : cases) {
    // An n of 0 adds no number, while any other n shows up as " (n)" before the extension.
    const std::string candidate = services::vault_name_candidate(test.source, test.n);
    EXPECT_EQ(candidate, test.candidate) << test.source << " " << test.n;
    EXPECT_LE(candidate.size(), 255u);
    EXPECT_TRUE(services::validate_vault_file_name(candidate).has_value()) << candidate;
  }
}

// The bytes follow i * 7 + 1, wrapped by the uint8_t cast, so parsed keys can be checked byte by
// byte against the same formula.
std::string key_text(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return core::base64url_encode(bytes);
}

TEST(ParseVaultKey, TakesThirtyTwoBytesOfUnpaddedBase64UrlWithinWhiteSpace) {
  const std::string key = key_text(32);
  // 32 bytes are 256 bits, and unpadded base64url needs 43 characters for them, the last one
  // carrying 4 spare bits that must be zero.
  ASSERT_EQ(key.size(), 43u);
  for (const std::string& text : std::vector<std::string>{
           key, "  " + key + "\n", "\t" + key + "\r\n", "\u3000" + key + "\u2028"}) {
    auto parsed = services::parse_vault_key(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(parsed->size(), 32u);
    for (std::size_t i = 0; i < 32; ++i)
      EXPECT_EQ(parsed->span()[i], static_cast<std::uint8_t>(i * 7 + 1));
  }

  // Text that is not unpadded base64url is refused as such even when its length is also wrong;
  // well-formed text of any other length, the empty text included, gets the length refusal, and a
  // blank inside the key is refused as bad base64url.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {key + "=", "invalid base64url key"},
      {key_text(33).substr(0, 43) + "+", "invalid base64url key"},
      {key.substr(0, 42) + "B", "invalid base64url key"},  // leftover bits not zero
      {key.substr(0, 20) + " " + key.substr(20), "invalid base64url key"},
      {key_text(31), "fileKey must be exactly 32 bytes"},
      {key_text(33), "fileKey must be exactly 32 bytes"},
      {"", "fileKey must be exactly 32 bytes"},
  };
  for (const auto& test : refused) {
    auto parsed = services::parse_vault_key(test.text);
    ASSERT_FALSE(parsed.has_value()) << test.text;
    EXPECT_EQ(parsed.error(), test.error) << test.text;
  }
}

}  // namespace
}  // namespace lumra::testing_support
