/*
 * Serves the program's embedded pages under its page origin. resolve_page_request turns a request
 * address into a page path, tries four table keys in turn, and answers with the first page found.
 * The content type comes from the extension of the key that matched. app_page_url builds an
 * address under the same origin from a page name.
 */
#include <array>

#include "lumra/core/text/hex.h"
#include "lumra/core/text/utf8.h"
#include "lumra/manifest/page_table.h"

namespace lumra::manifest {
namespace {

constexpr std::string_view kIndexPage = "index.html";

// "%XX" becomes the byte XX; a "%" not followed by two hexadecimal digits stays as it is.
// Hand-written because the core links no URL library and this is the whole rule.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%". "a%2Fb" becomes "a/b", while "%zz" or a "%4" at the very
    // end are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = core::hex_digit_value(text[i + 1]);
      const int low = core::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

// The page path a request names, without its leading "/": "index.html" for the origin.
std::string requested_path(std::string_view request_uri) {
  std::string_view address = request_uri.substr(0, request_uri.find_first_of("?#"));
  std::string_view path;
  // An address outside the page origin leaves the path empty, so it falls through to the index
  // page.
  if (address.starts_with(kPageOrigin)) path = address.substr(kPageOrigin.size());
  // Only one trailing slash is removed: "/chat/" becomes "/chat", which decodes to "/chat" and is
  // returned as "chat".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = core::to_utf8_lossy(percent_decode(path));
  if (decoded.empty()) return std::string(kIndexPage);
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr std::array<Type, 5> kTypes{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
  }};
  for (const Type& type : kTypes) {
    if (key.ends_with(type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

}  // namespace

PageResponse resolve_page_request(const EmbeddedPageTable& pages, std::string_view request_uri) {
  const std::string path = requested_path(request_uri);
  // Tried in this order. For "chat" the keys are "/chat", "/chat.html", "/chat/index.html" and
  // "/index.html", so any unknown path is served the root index page.
  const std::array<std::string, 4> candidates{
      "/" + path,
      "/" + path + ".html",
      "/" + path + "/index.html",
      "/" + std::string(kIndexPage),
  };

  PageResponse response;
  // Added before the lookup, so the page and the error answer both carry it.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
  for (const std::string& key : candidates) {
    if (std::optional<core::Bytes> body = pages.get(key)) {
      response.status = 200;
      // The type follows the key that matched, so a page found through "/chat.html" is served as
      // text/html.
      response.content_type = content_type_for(key);
      response.body = std::move(*body);
      return response;
    }
  }
  const std::string message = "asset not found: " + path;
  // Reached only when even the root index is absent from the table.
  response.status = 500;
  response.content_type = "text/plain";
  response.body.assign(message.begin(), message.end());
  return response;
}

std::string app_page_url(std::string_view page) {
  return std::string(kPageOrigin) + "/" + std::string(page);
}

}  // namespace lumra::manifest
