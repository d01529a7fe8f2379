#include "services/transfer/transfer_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace lumra::services {
namespace {

using Kind = core::ContainerError::Kind;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// Proxy schemes that get port 1080 when the text names none.
constexpr std::array<std::string_view, 4> kSocksSchemes = {"socks4", "socks4a", "socks5",
                                                           "socks5h"};

std::string part_of(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  return CurlText(raw).get();
}

// Whether the text's scheme is followed by an authority ("//"). libcurl is lenient there
// and reads "unix:/run/proxy.sock" as the host "run", where a URL names no host at all.
bool names_authority(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && text.substr(colon + 1, 2) == "//";
}

// An absolute URL with a host, any scheme. No scheme is guessed here: that is the second
// parse's business, with its own rule.
Result<CurlUrlPtr, CURLUcode> parse_absolute(const std::string& text) {
  CurlUrlPtr url(curl_url());
  if (!url) return unexpected(CURLUE_OUT_OF_MEMORY);
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return unexpected(code);
  // A proxy is reached at a host: "file:///tmp/x" parses, and would fail only at the
  // first request.
  if (!names_authority(text) || part_of(url.get(), CURLUPART_HOST).empty())
    return unexpected(CURLUE_NO_HOST);
  return url;
}

// The text names no scheme the parser can use: it has none ("proxy.example"), or what
// stands before its first ':' is no scheme with an authority ("host:3128").
bool lacks_usable_scheme(CURLUcode code) {
  return code == CURLUE_BAD_SCHEME || code == CURLUE_BAD_SLASHES;
}

}  // namespace

std::string resolve_base_url(const std::optional<std::string>& argument,
                             const VerifiedBootstrapState& state,
                             std::string_view built_in_origin) {
  if (argument) return *argument;
  if (std::optional<std::string> verified_origin = state.chat_origin())
    return std::move(*verified_origin);
  return std::string(built_in_origin);
}

Result<std::string, std::string> proxy_url(std::string_view text) {
  auto url = parse_absolute(std::string(text));
  if (!url && lacks_usable_scheme(url.error())) {
    if (auto guessed = parse_absolute("http://" + std::string(text))) url = std::move(guessed);
  }
  if (!url) return unexpected("invalid proxy: " + std::string(curl_url_strerror(url.error())));

  CURLU* parsed = url->get();
  const std::string scheme = part_of(parsed, CURLUPART_SCHEME);
  const bool socks =
      std::find(kSocksSchemes.begin(), kSocksSchemes.end(), scheme) != kSocksSchemes.end();
  if (socks && part_of(parsed, CURLUPART_PORT).empty()) {
    curl_url_set(parsed, CURLUPART_PORT, "1080", 0);
  }
  return part_of(parsed, CURLUPART_URL);
}

Result<TransferClient, core::ContainerError> build_transfer_client(
    std::string base_url, const std::optional<std::string>& proxy, HttpTrust trust) {
  HttpClientOptions options{kTransferRequestTimeout, "", trust};
  if (proxy) {
    auto url = proxy_url(*proxy);
    if (!url)
      return unexpected(core::ContainerError::with_text(Kind::Network, std::move(url.error())));
    options.proxy = std::move(*url);
  }
  auto client = HttpClient::create(options);
  if (!client)
    return unexpected(core::ContainerError::with_text(Kind::Network, std::move(client.error())));
  while (base_url.ends_with('/')) base_url.pop_back();
  return TransferClient{std::move(base_url), std::move(*client)};
}

void emit_transfer_progress(EventSink& events, std::string_view event, std::uint64_t done,
                            std::uint64_t total) {
  events.emit(event, nlohmann::ordered_json{{"done", done}, {"total", total}});
}

}  // namespace lumra::services
