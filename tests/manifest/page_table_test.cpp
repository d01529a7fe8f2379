#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "empty_page_table.h"
#include "fixture_page_table.h"
#include "lumra/manifest/ui_page_table.h"
#include "page_files.h"

namespace lumra::manifest {
namespace {

using testing::source_pages;

// Keys and bytes of every page, decompressed through the table.
std::map<std::string, std::vector<std::uint8_t>> decompressed_pages(
    const EmbeddedPageTable& table) {
  std::map<std::string, std::vector<std::uint8_t>> pages;
  for (const EmbeddedPage& page : table.list()) {
    const std::optional<core::Bytes> body = table.get(page.key);
    EXPECT_TRUE(body.has_value()) << page.key;
    pages[std::string(page.key)] = body.value_or(core::Bytes{});
  }
  return pages;
}

TEST(EmbeddedPageTable, HoldsEveryFileOfItsFolderAndGivesBackItsExactBytes) {
  // The fixture holds a nested folder, a non-ASCII name, a style sheet and an empty file;
  // the program's own table is checked the same way against ui/.
  const struct {
    const char* name;
    EmbeddedPageTable table;
    const char* folder;
  } cases[] = {
      {"fixture", fixture_page_table(), LUMRA_FIXTURE_PAGES_DIR},
      {"ui", ui_page_table(), LUMRA_UI_DIR},
      {"empty", empty_page_table(), "/nonexistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decompressed_pages(c.table), source_pages(c.folder));
  }
  EXPECT_EQ(fixture_page_table().list().size(), 6u);
  EXPECT_TRUE(empty_page_table().list().empty());
}

// The program serves exactly its two local pages: a stray file in the page folder would
// otherwise be compiled in and served on the local origin, where it can call every command.
TEST(EmbeddedPageTable, TheProgramsTableHoldsExactlyTheTwoLocalPages) {
  std::vector<std::string_view> keys;
  for (const EmbeddedPage& page : ui_page_table().list()) keys.push_back(page.key);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"/control-center.html", "/index.html"}));
}

TEST(EmbeddedPageTable, StoresEachPageAsABrotliStreamWithA22BitWindow) {
  for (const EmbeddedPage& page : fixture_page_table().list()) {
    SCOPED_TRACE(page.key);
    // An empty file is Brotli's one-byte empty stream, which needs no window.
    if (page.key == "/empty.txt") continue;
    ASSERT_FALSE(page.body.empty());
    // The stream header's first bits: 1, then (22 - 17) in three bits.
    EXPECT_EQ(page.body[0] & 0x0F, 0x0B);
  }
}

TEST(EmbeddedPageTable, FindsOnlyTheExactKey) {
  const EmbeddedPageTable table = fixture_page_table();
  for (const char* key :
       {"index.html", "/Index.html", "/index.html/", "/index", "//index.html", "/docs", ""}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
  EXPECT_TRUE(table.get("/docs/index.html").has_value());
  EXPECT_TRUE(table.get("/caf\xC3\xA9.html").has_value());
}

TEST(EmbeddedPageTable, AStreamThatDoesNotDecompressCompletelyGivesNothing) {
  const auto pages = fixture_page_table().list();
  const auto found = std::ranges::find(pages, std::string_view("/index.html"), &EmbeddedPage::key);
  ASSERT_NE(found, pages.end());
  const EmbeddedPage index = *found;
  std::vector<std::uint8_t> trailing(index.body.begin(), index.body.end());
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

  const EmbeddedPage broken[] = {
      {"/truncated", index.body.first(index.body.size() / 2)},
      {"/trailing", trailing},
      {"/garbage", garbage},
      {"/nothing", {}},
  };
  const EmbeddedPageTable table{broken};
  for (const EmbeddedPage& page : broken) EXPECT_FALSE(table.get(page.key).has_value()) << page.key;
}

}  // namespace
}  // namespace lumra::manifest
