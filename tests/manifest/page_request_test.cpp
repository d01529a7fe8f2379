/*
 * Checks resolve_page_request against a fixture page table. An address either names a page or
 * falls back to the start page. Before lookup the query and fragment are dropped and percent
 * escapes are decoded, and a name without ".html" or a folder name still finds its page. When even
 * the start page is missing, the answer is a 500 with a plain-text body naming the decoded path.
 * Every checked answer carries the same single cross-origin header, and app_page_url builds
 * addresses that this resolver serves.
 */
#include <gtest/gtest.h>

#include "fixture_page_table.h"
#include "empty_page_table.h"
#include "page_files.h"

namespace lumra::manifest {
namespace {

using Header = std::pair<std::string, std::string>;

// The answer's header list is compared as a whole vector, for the 200 cases and the 500 cases
// alike, so a missing or extra header fails the tests.
const std::vector<Header> kExpectedHeaders{{"Access-Control-Allow-Origin", "lumra://localhost"}};

// Reads the expected bytes straight from the fixture folder on disk, so a served body is compared
// with the source file rather than with the table. Keys start with a slash, so "/index.html"
// appends cleanly to the folder path.
std::vector<std::uint8_t> fixture(const std::string& key) {
  return testing::read_bytes(LUMRA_FIXTURE_PAGES_DIR + key);
}

// Body bytes of a plain-text error answer, built from the expected message with no terminator
// added.
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Query and fragment are ignored, and a trailing slash or a missing ".html" still finds the page.
// Percent escapes decode in either letter case, and a percent-encoded name and its raw bytes reach
// the same page. Lookup is case sensitive, so "/Index.html" falls back. A broken escape such as
// "%" or "%zz", a ".." segment and a foreign origin also fall back rather than fail, as does an
// empty address.
TEST(ResolvePageRequest, ServesThePageTheAddressNamesOrFallsBack) {
  const struct {
    const char* uri;
    const char* served;  // key of the fixture page answered
    const char* content_type;
  } cases[] = {
      {"lumra://localhost", "/index.html", "text/html"},
      {"lumra://localhost/", "/index.html", "text/html"},
      {"lumra://localhost/index.html", "/index.html", "text/html"},
      {"lumra://localhost/index.html?panel=1", "/index.html", "text/html"},
      {"lumra://localhost/index.html#status", "/index.html", "text/html"},
      {"lumra://localhost/?panel=1#x", "/index.html", "text/html"},
      {"lumra://localhost/control-center.html", "/control-center.html", "text/html"},
      {"lumra://localhost/control-center.html/", "/control-center.html", "text/html"},
      {"lumra://localhost/control-center", "/control-center.html", "text/html"},
      {"lumra://localhost/control-center?panel=1", "/control-center.html", "text/html"},
      {"lumra://localhost/docs", "/docs/index.html", "text/html"},
      {"lumra://localhost/docs/", "/docs/index.html", "text/html"},
      {"lumra://localhost/index%2Ehtml", "/index.html", "text/html"},
      {"lumra://localhost/control%2dcenter", "/control-center.html", "text/html"},
      {"lumra://localhost/caf%C3%A9.html", "/caf\xC3\xA9.html", "text/html"},
      {"lumra://localhost/caf\xC3\xA9", "/caf\xC3\xA9.html", "text/html"},
      {"lumra://localhost/style.css", "/style.css", "text/css"},
      {"lumra://localhost/empty.txt", "/empty.txt", "application/octet-stream"},
      // Anything that names no page ends at the start page.
      {"lumra://localhost/unknown/page", "/index.html", "text/html"},
      {"lumra://localhost/Index.html", "/index.html", "text/html"},
      {"lumra://localhost/%", "/index.html", "text/html"},
      {"lumra://localhost/%2", "/index.html", "text/html"},
      {"lumra://localhost/%zzstyle.css", "/index.html", "text/html"},
      {"lumra://localhost/../control-center.html", "/index.html", "text/html"},
      // Another origin's address carries no path into the table.
      {"https://chat.lumra.chat/control-center.html", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
  };
  // One table for all cases; each address is resolved on its own, so cases cannot affect each
  // other.
  const EmbeddedPageTable table = fixture_page_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const PageResponse response = resolve_page_request(table, c.uri);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(response.headers, kExpectedHeaders);
    // The body must equal the fixture file byte for byte; for "/empty.txt" that is an empty
    // vector, served as application/octet-stream.
    EXPECT_EQ(response.body, fixture(c.served));
  }
}

// Dropping "/index.html" from the fixture leaves the fallback nothing to serve, while the other
// pages stay.
TEST(ResolvePageRequest, AnswersAssetNotFoundWhenNotEvenTheStartPageExists) {
  std::vector<EmbeddedPage> without_index;
  for (const EmbeddedPage& page : fixture_page_table().list()) {
    if (page.key != "/index.html") without_index.push_back(page);
  }
  // A new table built from the copied entries, so the fixture table itself keeps its start page
  // for other tests.
  const EmbeddedPageTable table{without_index};

  // The message names the decoded path with its leading slash dropped. A bare root asks for
  // "index.html", "nothing%20here/" loses its trailing slash and decodes to "nothing here", and
  // "//twice" keeps its second slash as "/twice". An escaped byte that is not valid UTF-8 is
  // replaced in the message.
  const struct {
    const char* uri;
    const char* body;
  } cases[] = {
      {"lumra://localhost", "asset not found: index.html"},
      {"lumra://localhost/?panel=1", "asset not found: index.html"},
      {"lumra://localhost/index%2Ehtml", "asset not found: index.html"},
      {"lumra://localhost/nothing%20here/", "asset not found: nothing here"},
      {"lumra://localhost//twice", "asset not found: /twice"},
      {"lumra://localhost/bad%FFbyte", "asset not found: bad\xEF\xBF\xBD" "byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const PageResponse response = resolve_page_request(table, c.uri);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.headers, kExpectedHeaders);
    EXPECT_EQ(response.body, text_bytes(c.body));
  }
  // The other pages are still found.
  EXPECT_EQ(resolve_page_request(table, "lumra://localhost/control-center").status, 200);

  // A table with no pages at all gives the same 500 for the root address.
  const PageResponse empty = resolve_page_request(empty_page_table(), "lumra://localhost/");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, text_bytes("asset not found: index.html"));
}

// app_page_url puts the local origin before a file name, and the result resolves to that same
// page.
TEST(ResolvePageRequest, ServesTheAddressOfAnApplicationPage) {
  EXPECT_EQ(app_page_url("control-center.html"), "lumra://localhost/control-center.html");
  const PageResponse response = resolve_page_request(fixture_page_table(), app_page_url("control-center.html"));
  EXPECT_EQ(response.body, fixture("/control-center.html"));
}

}  // namespace
}  // namespace lumra::manifest
