/*
 * Checks the content-sniffing and file-type rules of the safety mime header against exact expected
 * texts. One parameterised suite feeds byte prefixes to sniff_mime, row by row, each with its own
 * expected MIME type. Separate tests pin looks_like_text to its 8192-byte window, including a
 * multibyte character cut at the window's end. Others pin the precompressed and dangerous type
 * tables to exact, case-sensitive matches and the blocked-extension check to the last cleaned
 * extension of a name. A new sniff rule needs one row for its shortest match and, where it
 * matters, one for its near miss.
 */
#include "lumra/core/safety/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace lumra::core {
namespace {

using testing_support::bytes_of;

// One row of the sniff suite: label names the row in failure output and in the generated test
// name, head is the byte prefix handed to sniff_mime, and expected is the exact MIME text. head is
// a std::string so that rows built with the s suffix keep embedded NUL bytes; a plain "\0" literal
// would give an empty string.
struct SniffCase {
  std::string label;
  std::string head;
  std::string_view expected;
};

// gtest picks this overload when it prints a failing parameter, so a row of raw bytes shows as its
// quoted label instead of escaped binary.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << testing::PrintToString(c.label); }


// Empty fixture; it only binds the SniffCase parameter type for TEST_P and
// INSTANTIATE_TEST_SUITE_P.
class SniffMime : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffMime, NamesTheContentType) {
  // The label is streamed as well, so every failed expectation names its row.
  EXPECT_EQ(sniff_mime(bytes_of(GetParam().head)), GetParam().expected) << GetParam().label;
}

using namespace std::string_literals;

// Each rule's shortest match and, where it matters, the near miss that falls through.
INSTANTIATE_TEST_SUITE_P(
    Rules, SniffMime,
    testing::Values(
        SniffCase{"empty", "", "application/octet-stream"},
        SniffCase{"one letter", "A", "text/plain"}, SniffCase{"one tab", "\t", "text/plain"},
        SniffCase{"one DEL", "\x7F", "text/plain"},
        SniffCase{"one NUL", "\0"s, "application/octet-stream"},
        SniffCase{"one VT", "\x0B", "application/octet-stream"},
        SniffCase{"one high byte", "\x80", "application/octet-stream"},
        SniffCase{"png", "\x89PNG\r\n\x1A\n", "image/png"},
        SniffCase{"png cut to 7", "\x89PNG\r\n\x1A", "application/octet-stream"},
        SniffCase{"jpeg", "\xFF\xD8\xFF", "image/jpeg"},
        SniffCase{"gif87", "GIF87a", "image/gif"}, SniffCase{"gif89", "GIF89a", "image/gif"},
        SniffCase{"gif88", "GIF88a", "text/plain"},
        SniffCase{"webp", "RIFF\1\2\3\4WEBP", "image/webp"},
        SniffCase{"webp cut to 11", "RIFF\1\2\3\4WEB", "application/octet-stream"},
        SniffCase{"wav", "RIFFxxxxWAVE", "audio/wav"},
        SniffCase{"pdf", "%PDF-", "application/pdf"}, SniffCase{"pdf cut", "%PDF", "text/plain"},
        SniffCase{"zip local", "PK\x03\x04", "application/zip"},
        SniffCase{"zip empty", "PK\x05\x06", "application/zip"},
        SniffCase{"zip spanned", "PK\x07\x08", "application/zip"},
        SniffCase{"gzip", "\x1F\x8B", "application/gzip"},
        SniffCase{"zstd", "\x28\xB5\x2F\xFD", "application/zstd"},
        SniffCase{"7z", "7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
        SniffCase{"rar", "Rar!\x1A\x07", "application/vnd.rar"},
        SniffCase{"bzip2", "BZh", "application/x-bzip2"},
        SniffCase{"xz", "\xFD" "7zXZ\0"s, "application/x-xz"},
        SniffCase{"mp4", "\0\0\0\x18" "ftypisom"s, "video/mp4"},
        SniffCase{"heix", "\0\0\0\x18" "ftypheix"s, "image/heic"},
        SniffCase{"msf1", "\0\0\0\x18" "ftypmsf1"s, "image/heic"},
        SniffCase{"m4a", "\0\0\0\x18" "ftypM4A "s, "audio/mp4"},
        SniffCase{"quicktime", "\0\0\0\x18" "ftypqt  "s, "video/quicktime"},
        SniffCase{"avis", "\0\0\0\x18" "ftypavis"s, "image/avif"},
        SniffCase{"ftyp cut to 11", "\0\0\0\x18" "ftypiso"s, "application/octet-stream"},
        SniffCase{"webm", "\x1A\x45\xDF\xA3", "video/webm"},
        SniffCase{"id3", "ID3", "audio/mpeg"}, SniffCase{"mp3 frame", "\xFF\xFB", "audio/mpeg"},
        SniffCase{"mp3 near miss", "\xFF\xF9", "application/octet-stream"},
        SniffCase{"ogg", "OggS", "audio/ogg"}, SniffCase{"flac", "fLaC", "audio/flac"},
        SniffCase{"elf", "\x7F" "ELF", "application/x-elf"},
        SniffCase{"mz", "MZ", "application/x-msdownload"},
        SniffCase{"mach-o 64", "\xCF\xFA\xED\xFE", "application/x-mach-binary"},
        SniffCase{"mach-o 32", "\xCE\xFA\xED\xFE", "application/x-mach-binary"},
        SniffCase{"mach-o fat", "\xCA\xFE\xBA\xBE", "application/x-mach-binary"},
        SniffCase{"shebang", "#!", "text/x-shellscript"},
        SniffCase{"plain text", "hello, world\r\n", "text/plain"},
        SniffCase{"utf-8 text", "gr\xC3\xBC\xC3\x9F", "text/plain"},
        SniffCase{"invalid utf-8 inside", "ab\xC3(cd", "application/octet-stream"}),
    [](const testing::TestParamInfo<SniffCase>& case_info) {
      // gtest test names may hold only letters, digits and underscores, so each other character of
      // the label becomes '_': "png cut to 7" turns into png_cut_to_7 and "mach-o 64" into
      // mach_o_64. Labels must therefore stay distinct after this mapping, or gtest rejects the
      // duplicate name.
      std::string name;
      for (char c : case_info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Probes both edges of the window: bytes past it are never judged, a character cut by its end
// still counts as text, and a bad byte inside it does not.
TEST(LooksLikeText, JudgesOnlyTheFirst8192Bytes) {
  std::string text(8192, 'a');
  // A NUL and a 0xFF right after 8192 letters would each fail the text test, so a true result
  // shows they were never read.
  EXPECT_TRUE(looks_like_text(bytes_of(text + "\0\xFF"s)));

  // 8190 letters plus two lead bytes fill the window exactly; the character is forgiven whether
  // its third byte follows at offset 8192 or the input stops there.
  std::string cut_character(8190, 'a');
  cut_character += "\xE2\x82";  // the first two bytes of U+20AC at the window's end
  EXPECT_TRUE(looks_like_text(bytes_of(cut_character + "\xAC")));
  EXPECT_TRUE(looks_like_text(bytes_of(cut_character)));

  std::string with_nul(8192, 'a');
  // Offset 4000 lies well inside the window, so no trimming at the end can hide this NUL.
  with_nul[4000] = '\0';
  EXPECT_FALSE(looks_like_text(bytes_of(with_nul)));

  std::string with_bad_byte(8192, 'a');
  // A 0xFF byte is never valid UTF-8, so it fails the same way as the NUL above.
  with_bad_byte[4000] = '\xFF';
  EXPECT_FALSE(looks_like_text(bytes_of(with_bad_byte)));
}

// Callers hand over a whole chunk: bytes past the window must not change the answer.
TEST(SniffMime, LooksNoFurtherThanTheWindow) {
  // The same probe as above, but through sniff_mime: a NUL it had read would give
  // application/octet-stream, as the "one NUL" row shows.
  const std::string text(kSniffWindowBytes, 'a');
  EXPECT_EQ(sniff_mime(bytes_of(text + "\0\xFF"s)), "text/plain");
}

TEST(LooksLikeText, TriesAtMostThreeShorterPrefixes) {
  // Dropping the three trailing bytes leaves "ab", which is valid, so this passes.
  EXPECT_TRUE(looks_like_text(bytes_of("ab\xF0\x9F\x98")));  // 3 bytes of a 4-byte character
  // A whole 4-byte character is followed by four stray continuation bytes; dropping three still
  // leaves one stray byte, so every allowed prefix is invalid.
  EXPECT_FALSE(looks_like_text(bytes_of("ab\xF0\x9F\x98\x80\x80\x80\x80\x80")));
  // Here, dropping all three bytes leaves only an empty prefix, and that does not count as text.
  EXPECT_FALSE(looks_like_text(bytes_of("\xF0\x9F\x98")));  // every prefix tried fails
}

// Both tables match exact text only: uppercase, a parameter suffix, or a type outside the list
// answer false. application/x-elf is dangerous but not precompressed.
TEST(MimeTables, PrecompressedAndDangerousAreExactTexts) {
  for (std::string_view mime :
       {"image/png", "image/gif", "video/mp4", "audio/mp4", "audio/ogg", "image/jpeg", "image/webp",
        "image/heic", "image/avif", "video/webm", "audio/mpeg", "audio/flac", "video/quicktime",
        "application/zip", "application/pdf", "application/gzip", "application/zstd",
        "application/x-xz", "application/vnd.rar", "application/x-bzip2",
        "application/x-7z-compressed"}) {
    // Each failure names the MIME text it was given.
    EXPECT_TRUE(is_precompressed_mime(mime)) << mime;
  }
  for (std::string_view mime : {"IMAGE/PNG", "image/png; x=1", "audio/wav", "text/plain",
                                "application/octet-stream", "application/x-elf"}) {
    EXPECT_FALSE(is_precompressed_mime(mime)) << mime;
  }
  for (std::string_view mime : {"application/x-elf", "text/x-shellscript", "application/x-msdownload",
                                "application/x-mach-binary"}) {
    EXPECT_TRUE(is_dangerous_mime(mime)) << mime;
  }
  // A single changed letter case is enough to miss the dangerous table.
  EXPECT_FALSE(is_dangerous_mime("Application/x-elf"));
  EXPECT_FALSE(is_dangerous_mime("text/plain"));
}

// The true names show what is cleaned before the check: letter case, a trailing dot, space, U+200B
// or U+00A0. A name that is only a dot and an extension still counts. The false names show that
// only the last dot-suffix is compared, that a bare word with no dot is not an extension, and that
// a '/' after the extension leaves nothing to block.
TEST(BlockedExtension, OnlyTheLastExtensionAfterCleaningCounts) {
  for (std::string_view name : {"setup.EXE", "setup.exe.", "setup.exe ", "setup.exe\u200B", ".bash",
                                "x.appimage", "x.ps1xml", "report.txt.exe", "dir\\run.Bat",
                                "page.html\u00A0", "x.inf", ".exe"}) {
    EXPECT_TRUE(has_blocked_extension(name)) << name;
  }
  for (std::string_view name : {"archive.tar.gz", ".bashrc", "dir/setup.exe/", "x.ps2",
                                "report.exe.txt", "exe", "setup.exe/readme", ""}) {
    EXPECT_FALSE(has_blocked_extension(name)) << name;
  }
}

// The blocked extensions as the file-type rules list them, in their order: a misspelt,
// missing or extra entry would let a file that runs code through unflagged, or flag one
// that does not.
TEST(BlockedExtension, TableHoldsExactlyTheListedExtensionsInOrder) {
  const std::vector<std::string_view> listed = {
      "exe", "sh",      "bat",      "cmd",  "ps1", "php",  "js",  "mjs",    "msi",   "vbs",
      "scr", "com",     "cjs",      "jse",  "vbe", "wsf",  "wsh", "hta",    "pif",   "cpl",
      "msc", "msp",     "lnk",      "reg",  "jar", "apk",  "app", "dll",    "psm1",  "bash",
      "zsh", "command", "appimage", "deb",  "rpm", "html", "htm", "svg",    "xhtml", "mht",
      "py",  "docm",    "xlsm",     "pptm", "iso", "dmg",  "pkg", "ps1xml", "url",   "inf"};
  // Guards the literal itself, so a dropped or doubled entry in listed cannot slip past the
  // comparison below.
  ASSERT_EQ(listed.size(), 50u);
  const auto table = blocked_extensions();
  // Copies the table into a vector so that contents and order are compared in a single equality.
  EXPECT_EQ(std::vector<std::string_view>(table.begin(), table.end()), listed);
  for (const std::string_view extension : listed) {
    // Runs each listed entry through has_blocked_extension, so the table and the check that reads
    // it cannot drift apart.
    EXPECT_TRUE(has_blocked_extension("file." + std::string(extension))) << extension;
  }
}

}  // namespace
}  // namespace lumra::core
