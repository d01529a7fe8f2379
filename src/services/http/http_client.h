#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "services/http/web_roots.h"

namespace lumra::services {

// Which servers a client will talk to. The defaults are the program's and nothing but tests
// changes them: https only, with peers checked against the compiled-in web roots alone.
struct HttpTrust {
  std::string_view roots_pem = kWebRootsPem;  // not copied: must outlive the client
  bool allow_plain_http = false;              // for loopback test servers without a certificate
};

struct HttpClientOptions {
  std::chrono::milliseconds total_timeout{0};  // connect + head + body; 0 = none
  std::string user_agent;
  HttpTrust trust;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_truncated = false;  // the server sent more than the caller's limit
};

// Where a request failed: before a final response head arrived (nothing was answered)
// or while its body was read (the server answered, then failed or stalled).
enum class HttpFailureStage { Send, ReadBody };

struct HttpError {
  HttpFailureStage stage;
  std::string message;
  long status = 0;  // the final head's status, for ReadBody
};

// One libcurl easy handle with the program's transport defaults: https only, also for
// redirects, the compiled-in web roots, at most 10 redirects, proxies from the standard
// environment variables.
class HttpClient {
 public:
  [[nodiscard]] static Result<HttpClient, std::string> create(const HttpClientOptions& options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Reads at most `max_body_bytes` of the body; a longer body is cut there and flagged,
  // so a hostile server cannot make the client hold more than the caller allows.
  [[nodiscard]] Result<HttpResponse, HttpError> get(const std::string& url, std::size_t max_body_bytes);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The standard reason phrase of an HTTP status code, "<unknown status code>" otherwise.
[[nodiscard]] std::string_view http_reason_phrase(long status) noexcept;

}  // namespace lumra::services
