#include "services/http/http_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "lumra/core/text/utf8.h"
#include "services/http/web_roots.h"

namespace lumra::services {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl;
  std::size_t max_body_bytes;
  HttpResponse response;
  bool final_head_received = false;
  bool location_in_block = false;
};

bool is_location_header(std::string_view line) {
  constexpr std::string_view kName = "location:";
  return core::to_ascii_lowercase(line.substr(0, kName.size())) == kName;
}

// A header block ends with an empty line; it is the final head unless libcurl goes on
// to another response (an interim 1xx, or a redirect that it follows).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status >= 100 && status < 200;
    const bool followed_redirect = status >= 300 && status < 400 && transfer->location_in_block;
    if (!interim && !followed_redirect) transfer->final_head_received = true;
    transfer->location_in_block = false;
  } else if (is_location_header(line)) {
    transfer->location_in_block = true;
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string& body = transfer->response.body;
  const std::size_t room = transfer->max_body_bytes - body.size();
  if (length > room) {
    body.append(data, room);
    transfer->response.body_truncated = true;
    return CURL_WRITEFUNC_ERROR;  // stops the transfer
  }
  body.append(data, length);
  return length;
}

std::string describe(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

}  // namespace

struct HttpClient::Handle {
  CurlPtr curl;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient, std::string> HttpClient::create(const HttpClientOptions& options) {
  init_curl_once();
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  if (!handle->curl) return unexpected(std::string("failed to create a libcurl handle"));
  CURL* curl = handle->curl.get();

  curl_blob roots{};
  roots.data = const_cast<char*>(options.trust.roots_pem.data());
  roots.len = options.trust.roots_pem.size();
  roots.flags = CURL_BLOB_NOCOPY;
  const char* protocols = options.trust.allow_plain_http ? "http,https" : "https";

  const std::array<CURLcode, 13> results = {
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error_buffer.data()),
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str()),
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())),
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L),
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols),
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols),
      // Debian's libcurl also trusts its built-in CA folder (/etc/ssl/certs) beside any
      // bundle it is given; only the roots given here may count, for servers and proxies.
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots),
      curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr)),
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &roots),
      curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr)),
      // A proxy's answer to CONNECT is not the server's response head.
      curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
  };
  for (const CURLcode result : results) {
    if (result != CURLE_OK) return unexpected(std::string(curl_easy_strerror(result)));
  }
  return HttpClient(std::move(handle));
}

Result<HttpResponse, HttpError> HttpClient::get(const std::string& url, std::size_t max_body_bytes) {
  CURL* curl = handle_->curl.get();
  Transfer transfer{curl, max_body_bytes, {}, false, false};
  handle_->error_buffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  const bool stopped_at_limit = code == CURLE_WRITE_ERROR && transfer.response.body_truncated;
  if (code != CURLE_OK && !stopped_at_limit) {
    HttpError error{HttpFailureStage::Send, describe(code, handle_->error_buffer.data())};
    if (transfer.final_head_received) {
      error.stage = HttpFailureStage::ReadBody;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &error.status);
    }
    return unexpected(std::move(error));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

std::string_view http_reason_phrase(long status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace lumra::services
