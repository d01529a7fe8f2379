#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumra/core/text/base64.h"

namespace lumra::manifest {

// The origin under which the shell serves the embedded pages. A page's address is this
// origin, "/" and the page's key without its leading "/".
inline constexpr std::string_view kPageOrigin = "lumra://localhost";

// One page as the build stored it: one complete Brotli stream of the file's bytes.
struct EmbeddedPage {
  std::string_view key;  // "/" + path relative to the page folder
  std::span<const std::uint8_t> body;
};

// The pages compiled into the program, looked up by exact key. The table only views
// data with static storage (the generated arrays), so copies are cheap and never dangle.
class EmbeddedPageTable {
 public:
  EmbeddedPageTable() = default;
  explicit EmbeddedPageTable(std::span<const EmbeddedPage> pages) noexcept : pages_(pages) {}

  // The page decompressed into a new buffer: nothing is cached, so two requests
  // decompress twice. Nothing when the key is absent (bytes compared, case significant)
  // or the stored stream does not decompress.
  [[nodiscard]] std::optional<core::Bytes> get(std::string_view key) const;

  // Every key with its stored, still compressed body.
  [[nodiscard]] std::span<const EmbeddedPage> list() const noexcept { return pages_; }

  // Script and style hashes for a content security policy, global ones first. The
  // program serves its pages without such a policy, so there are none.
  [[nodiscard]] std::span<const std::string_view> policy_hashes(std::string_view key) const noexcept;

 private:
  std::span<const EmbeddedPage> pages_;
};

// What the page scheme answers to one request.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  core::Bytes body;
};

// Answers a request of the page scheme from the table: query and fragment are cut off,
// the path after kPageOrigin is percent-decoded, then "/path", "/path.html",
// "/path/index.html" and "/index.html" are tried in turn. Nothing found gives status 500
// with "asset not found: {path}". Every answer carries Access-Control-Allow-Origin naming
// kPageOrigin, so no other origin may read the pages.
[[nodiscard]] PageResponse resolve_page_request(const EmbeddedPageTable& pages, std::string_view request_uri);

// The address of an application page ("index.html", "control-center.html").
[[nodiscard]] std::string app_page_url(std::string_view page);

}  // namespace lumra::manifest
