#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  std::string user_agent;                      // empty: no User-Agent header
  HttpTrust trust;
  // None: the proxies of the standard environment variables. A proxy URL: exactly that
  // proxy for every request, whatever the environment says (NO_PROXY included).
  std::optional<std::string> proxy{};
  // A transfer that moves no byte either way (head lines count) for this long ends with an
  // error, before the total limit too; 0 = never. Once the total limit is reached, that is
  // the limit the error names.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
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

// A libcurl client with the program's transport defaults: https only, also for redirects,
// the compiled-in web roots, at most 10 redirects for a GET (a POST never follows one: its
// 3xx is its answer), at most 8 idle connections kept. A body the caller does not keep (an
// error status's, a POST's answer, a followed redirect's) is read to 64 KiB at most, and the
// status answered or the redirect followed.
// Copies share one connection cache, DNS cache and TLS session cache, and any copy may
// be used from any thread at the same time: each request runs on an easy handle of its
// own, taken from a small pool of idle ones.
class HttpClient {
 public:
  [[nodiscard]] static Result<HttpClient, std::string> create(const HttpClientOptions& options);

  // Reads at most `max_body_bytes` of the body; a longer body is cut there and flagged,
  // so a hostile server cannot make the client hold more than the caller allows.
  [[nodiscard]] Result<HttpResponse, HttpError> get(const std::string& url,
                                                    std::size_t max_body_bytes) const;

  // Receives a 2xx body piece by piece: `sink` gets each piece as it arrives with the
  // size the response announced (its Content-Length, when it gave one) and returns false
  // to stop the transfer there. Any other status is answered without a piece reaching
  // the sink. Gives the final status; a stop by the sink is the error "stopped". An empty
  // `accept` sends no accept header. Once `cancelled` (when given; it must outlive the call)
  // is set, from any thread, the transfer ends within about a second with the error
  // "transfer cancelled", as cancel_all_transfers ends them all.
  using BodySink = std::function<bool(std::span<const std::uint8_t> piece,
                                      std::optional<std::uint64_t> announced_size)>;
  [[nodiscard]] Result<long, HttpError> get_streaming(
      const std::string& url, std::string_view accept, const BodySink& sink,
      const std::atomic<bool>* cancelled = nullptr) const;

  // Sends `body` with this content type and gives the final status. The response body is
  // read and dropped; once the final head has arrived, a failure while reading the body
  // does not change the answer.
  [[nodiscard]] Result<long, HttpError> post(const std::string& url, std::string_view content_type,
                                             std::span<const std::uint8_t> body) const;

 private:
  struct Shared;
  struct Request;
  explicit HttpClient(std::shared_ptr<Shared> shared);
  [[nodiscard]] Result<HttpResponse, HttpError> perform(const std::string& url,
                                                        const Request& request) const;

  std::shared_ptr<Shared> shared_;
};

// Ends every transfer of every client of this process within about a second, and fails
// every later one at once, with the error "transfer cancelled"; there is no way back. For
// quitting, so that no download goes on writing while the program removes its temporaries.
void cancel_all_transfers() noexcept;

// The standard reason phrase of an HTTP status code, "<unknown status code>" otherwise.
[[nodiscard]] std::string_view http_reason_phrase(long status) noexcept;

// The code and its reason phrase, as users see a status: "503 Service Unavailable".
[[nodiscard]] std::string http_status_text(long status);

}  // namespace lumra::services
