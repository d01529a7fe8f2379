#include "services/http/http_client.h"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumra/core/text/utf8.h"
#include "services/http/web_roots.h"

namespace lumra::services {
namespace {

// Idle connections and idle easy handles kept for later requests.
constexpr long kMaxIdleConnections = 8;

// What is read of a body nobody keeps before the status is answered: enough for any
// error page, and a server that never ends one cannot hold the caller.
constexpr std::size_t kMaxDiscardedBodyBytes = 64 * 1024;

// Redirects a GET follows before it fails.
constexpr int kMaxRedirects = 10;

constexpr std::string_view kCancelled = "transfer cancelled";
constinit std::atomic<bool> transfers_cancelled{false};

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct CurlShareDeleter {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
using CurlSharePtr = std::unique_ptr<CURLSH, CurlShareDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl 7.88 copies the trusted roots (about 220 KB) twice for every request, even on
    // a kept-alive connection, and frees them at its end; with glibc's default thresholds
    // the freed heap top of the requesting thread then goes back to the kernel, so every
    // request faulted some eighty fresh pages in, which cost a download of one frame after
    // another more than a third of its time. Fixed thresholds keep such buffers on the
    // heap, which may then hold up to 2 MiB free per thread arena.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// One easy handle with its error buffer, which libcurl writes through a pointer to it.
struct EasyHandle {
  CurlPtr curl;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl;
  std::size_t max_body_bytes;
  bool keep_body;
  const HttpClient::BodySink* sink;
  const std::atomic<bool>* cancelled;
  bool follows_redirects;
  std::chrono::milliseconds stall_timeout;
  // The limit for the request with all its redirects, which is then libcurl's only time
  // limit; 0 = none.
  std::chrono::milliseconds total_timeout;
  Clock::time_point deadline;  // of the total limit, when there is one
  HttpResponse response{};
  bool stopped_by_sink = false;
  bool final_head_received = false;
  std::string location{};     // the Location of the header block being read
  std::string redirect_to{};  // the Location of a redirect that is followed
  std::size_t discarded_bytes = 0;
  bool discard_limit_reached = false;
  // The bytes moved either way so far, heads included, and when that count last changed.
  curl_off_t head_bytes = 0;
  curl_off_t moved_bytes = 0;
  Clock::time_point last_moved = Clock::now();
  bool stalled = false;
  bool stalled_sending = false;  // while the request's body was being sent
  bool out_of_time = false;
};

bool is_cancelled(const std::atomic<bool>* cancelled) {
  return transfers_cancelled.load(std::memory_order_relaxed) ||
         (cancelled != nullptr && cancelled->load(std::memory_order_relaxed));
}

// libcurl calls this often while data moves and about once a second while a transfer
// waits, so a cancelled or stalled transfer ends within about a second. Once the total
// limit is reached that is the answer, though nothing may have moved for as long: it
// would otherwise depend on which check came first.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t upload_size,
                curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  if (is_cancelled(transfer == nullptr ? nullptr : transfer->cancelled)) return 1;
  if (transfer == nullptr) return 0;
  const Clock::time_point now = Clock::now();
  if (transfer->total_timeout.count() > 0 && now >= transfer->deadline) {
    transfer->out_of_time = true;
    return 1;
  }
  if (transfer->stall_timeout.count() == 0) return 0;
  const curl_off_t moved = transfer->head_bytes + downloaded + uploaded;
  if (moved != transfer->moved_bytes) {
    transfer->moved_bytes = moved;
    transfer->last_moved = now;
    return 0;
  }
  transfer->stalled = now - transfer->last_moved >= transfer->stall_timeout;
  transfer->stalled_sending = transfer->stalled && uploaded < upload_size;
  return transfer->stalled ? 1 : 0;
}

// The value of a Location header line, none for another line.
std::optional<std::string_view> location_value(std::string_view line) {
  constexpr std::string_view kName = "location:";
  constexpr std::string_view kBlank = " \t\r\n";
  if (core::to_ascii_lowercase(line.substr(0, kName.size())) != kName) return std::nullopt;
  std::string_view value = line.substr(kName.size());
  value.remove_prefix(std::min(value.find_first_not_of(kBlank), value.size()));
  value.remove_suffix(value.size() - (value.find_last_not_of(kBlank) + 1));
  return value;
}

// The statuses whose Location a GET follows: 304 and 305 lead nowhere to follow.
bool is_redirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// A header block ends with an empty line; it is the final head unless another response
// follows (after an interim 1xx, or a redirect that is followed).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer->head_bytes += static_cast<curl_off_t>(line.size());
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status >= 100 && status < 200;
    const bool followed_redirect =
        transfer->follows_redirects && is_redirect(status) && !transfer->location.empty();
    if (!interim && !followed_redirect) transfer->final_head_received = true;
    transfer->redirect_to = followed_redirect ? std::move(transfer->location) : std::string();
    transfer->location.clear();
  } else if (const auto location = location_value(line)) {
    transfer->location = *location;
  }
  return line.size();
}

// Reads a body nobody keeps up to its limit, then stops the transfer.
std::size_t discard(Transfer& transfer, std::size_t length) {
  transfer.discarded_bytes += length;
  if (transfer.discarded_bytes <= kMaxDiscardedBodyBytes) return length;
  transfer.discard_limit_reached = true;
  return CURL_WRITEFUNC_ERROR;
}

std::size_t hand_to_sink(Transfer& transfer, const char* data, std::size_t length) {
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return discard(transfer, length);
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const std::optional<std::uint64_t> size =
      announced >= 0 ? std::optional(static_cast<std::uint64_t>(announced)) : std::nullopt;
  if (!(*transfer.sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), length), size)) {
    transfer.stopped_by_sink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->redirect_to.empty()) return discard(*transfer, length);
  if (transfer->sink != nullptr) return hand_to_sink(*transfer, data, length);
  if (!transfer->keep_body) return discard(*transfer, length);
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

// "1 second", "12 seconds", "1500 milliseconds".
std::string duration_text(std::chrono::milliseconds duration) {
  const bool whole_seconds = duration.count() % 1000 == 0;
  const auto count = whole_seconds ? duration.count() / 1000 : duration.count();
  return std::to_string(count) + (whole_seconds ? " second" : " millisecond") +
         (count == 1 ? "" : "s");
}

std::string describe(CURLcode code, const Transfer& transfer, const char* detail) {
  if (transfer.stopped_by_sink) return "stopped";
  if (transfer.stalled) {
    return std::string(transfer.stalled_sending ? "no data sent for " : "no data received for ") +
           duration_text(transfer.stall_timeout);
  }
  // libcurl's own text gives the time of the last step alone, which after redirects says
  // nothing of the limit that ended the request.
  if (transfer.out_of_time ||
      (code == CURLE_OPERATION_TIMEDOUT && transfer.total_timeout.count() > 0)) {
    return "total time limit of " + duration_text(transfer.total_timeout) + " reached";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::string(kCancelled);
  // libcurl refuses a head line above its bound as if memory had run out; a head above its
  // bound for all lines it names itself.
  if (code == CURLE_OUT_OF_MEMORY && !transfer.final_head_received) {
    return "response header too large: a line of " + std::to_string(CURL_MAX_HTTP_HEADER) +
           " bytes or more";
  }
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

// The address `location` leads to from `base`. Schemes other than http and https pass,
// for the request to refuse them.
Result<std::string, std::string> resolve(const std::string& base, const std::string& location) {
  const std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return unexpected(std::string("out of memory"));
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                        CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  char* resolved = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(url.get(), CURLUPART_URL, &resolved, 0);
  if (code != CURLUE_OK)
    return unexpected("cannot follow the redirect: " + std::string(curl_url_strerror(code)));
  std::string address(resolved);
  curl_free(resolved);
  return address;
}

// One request and its answer. A redirect that is followed gives the address it leads to
// beside its (empty) response.
struct Step {
  std::string url;
  Result<HttpResponse, HttpError> result{};
  std::string redirect_to{};
};

Step perform_step(EasyHandle& handle, std::string url, Transfer transfer) {
  CURL* curl = handle.curl.get();
  transfer.last_moved = Clock::now();
  handle.error_buffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  const bool stopped_at_limit = code == CURLE_WRITE_ERROR && (transfer.response.body_truncated ||
                                                              transfer.discard_limit_reached);
  Step step{.url = std::move(url)};
  if (code != CURLE_OK && !stopped_at_limit) {
    HttpError error{HttpFailureStage::Send, describe(code, transfer, handle.error_buffer.data())};
    if (transfer.final_head_received) {
      error.stage = HttpFailureStage::ReadBody;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &error.status);
    }
    step.result = unexpected(std::move(error));
    return step;
  }
  if (!transfer.redirect_to.empty()) {
    auto resolved = resolve(step.url, transfer.redirect_to);
    if (!resolved) {
      step.result = unexpected(HttpError{HttpFailureStage::Send, std::move(resolved.error())});
      return step;
    }
    step.redirect_to = std::move(*resolved);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  step.result = std::move(transfer.response);
  return step;
}

}  // namespace

// What every copy of a client shares. Members are destroyed in reverse order: the idle
// handles go before the share they are attached to, and the share before its locks.
struct HttpClient::Shared {
  HttpClientOptions options;
  curl_blob roots{};
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CurlSharePtr share;
  std::mutex idle_mutex;
  std::vector<std::unique_ptr<EasyHandle>> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(data).unlock();
  }

  [[nodiscard]] Result<void, std::string> make_share() {
    share.reset(curl_share_init());
    if (!share) return unexpected(std::string("failed to create a libcurl share handle"));
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (const CURLSHcode result = curl_share_setopt(share.get(), CURLSHOPT_SHARE, data);
          result != CURLSHE_OK) {
        return unexpected(std::string(curl_share_strerror(result)));
      }
    }
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    return {};
  }

  // A new easy handle with every setting that does not change between requests.
  [[nodiscard]] Result<std::unique_ptr<EasyHandle>, std::string> new_handle() {
    auto handle = std::make_unique<EasyHandle>();
    handle->curl.reset(curl_easy_init());
    if (!handle->curl) return unexpected(std::string("failed to create a libcurl handle"));
    CURL* curl = handle->curl.get();
    const char* protocols = options.trust.allow_plain_http ? "http,https" : "https";
    // libcurl is never asked to follow a redirect: it would read the whole body of one,
    // however long, to keep the connection. perform() follows them.
    const std::array<CURLcode, 15> results = {
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error_buffer.data()),
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(curl, CURLOPT_SHARE, share.get()),
        curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kMaxIdleConnections),
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L),
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols),
        // Debian's libcurl also trusts its built-in CA folder (/etc/ssl/certs) beside any
        // bundle it is given; only the roots given here may count, for servers and proxies.
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots),
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr)),
        curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &roots),
        curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr)),
        // A proxy's answer to CONNECT is not the server's response head.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header),
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress),
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L),
    };
    for (const CURLcode result : results) {
      if (result != CURLE_OK) return unexpected(std::string(curl_easy_strerror(result)));
    }
    if (!options.user_agent.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    }
    if (options.proxy) {
      // The empty exception list keeps NO_PROXY from sending requests around the proxy.
      for (const CURLcode result : {curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy->c_str()),
                                    curl_easy_setopt(curl, CURLOPT_NOPROXY, "")}) {
        if (result != CURLE_OK) return unexpected(std::string(curl_easy_strerror(result)));
      }
    }
    return handle;
  }

  [[nodiscard]] Result<std::unique_ptr<EasyHandle>, std::string> take_handle() {
    {
      const std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        std::unique_ptr<EasyHandle> handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return new_handle();
  }

  void give_back(std::unique_ptr<EasyHandle> handle) {
    const std::lock_guard lock(idle_mutex);
    if (idle.size() < static_cast<std::size_t>(kMaxIdleConnections))
      idle.push_back(std::move(handle));
  }
};

// What differs between a GET and a POST.
struct HttpClient::Request {
  curl_slist* headers = nullptr;
  std::span<const std::uint8_t> body{};  // sent when `post`
  bool post = false;
  bool keep_body = true;
  std::size_t max_body_bytes = 0;
  const BodySink* sink = nullptr;  // takes the body instead of `body`
  const std::atomic<bool>* cancelled = nullptr;
};

HttpClient::HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<HttpClient, std::string> HttpClient::create(const HttpClientOptions& options) {
  init_curl_once();
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->roots.data = const_cast<char*>(options.trust.roots_pem.data());
  shared->roots.len = options.trust.roots_pem.size();
  shared->roots.flags = CURL_BLOB_NOCOPY;
  if (auto made = shared->make_share(); !made) return unexpected(std::move(made.error()));
  // The first handle is made now, so that settings libcurl refuses fail here.
  auto handle = shared->new_handle();
  if (!handle) return unexpected(std::move(handle.error()));
  shared->give_back(std::move(*handle));
  return HttpClient(std::move(shared));
}

Result<HttpResponse, HttpError> HttpClient::perform(const std::string& url,
                                                    const Request& request) const {
  if (is_cancelled(request.cancelled)) {
    return unexpected(HttpError{HttpFailureStage::Send, std::string(kCancelled)});
  }
  auto handle = shared_->take_handle();
  if (!handle) return unexpected(HttpError{HttpFailureStage::Send, std::move(handle.error())});
  CURL* curl = (*handle)->curl.get();
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  if (request.post) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  // The total limit holds for the whole chain of redirects.
  const std::chrono::milliseconds total = shared_->options.total_timeout;
  const Clock::time_point deadline = Clock::now() + total;
  // A POST answered with a redirect is answered: following it would send the body to
  // another place, or turn it into a GET whose page looks like acceptance.
  const Transfer transfer{.curl = curl,
                          .max_body_bytes = request.max_body_bytes,
                          .keep_body = request.keep_body,
                          .sink = request.sink,
                          .cancelled = request.cancelled,
                          .follows_redirects = !request.post,
                          .stall_timeout = shared_->options.stall_timeout,
                          .total_timeout = total,
                          .deadline = deadline};
  Step step{.url = url};
  for (int redirects = 0;; ++redirects) {
    if (total.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // 0 would mean no limit at all. The connection is held to the same limit rather than
      // to libcurl's own five minutes, so that a step that runs out of time always ran out
      // of the total.
      const long left_ms = std::max<long>(1, left.count());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left_ms);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, left_ms);
    }
    step = perform_step(**handle, std::move(step.url), transfer);
    if (!step.result || step.redirect_to.empty()) break;
    if (redirects == kMaxRedirects) {
      step.result =
          unexpected(HttpError{HttpFailureStage::Send, "Maximum (" + std::to_string(kMaxRedirects) +
                                                           ") redirects followed"});
      break;
    }
    if (is_cancelled(request.cancelled)) {
      step.result = unexpected(HttpError{HttpFailureStage::Send, std::string(kCancelled)});
      break;
    }
    step.url = std::move(step.redirect_to);
  }
  // The handle must not keep pointers into this call's buffers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 0L);
  shared_->give_back(std::move(*handle));
  return std::move(step.result);
}

Result<HttpResponse, HttpError> HttpClient::get(const std::string& url,
                                                std::size_t max_body_bytes) const {
  return perform(url, Request{.max_body_bytes = max_body_bytes});
}

Result<long, HttpError> HttpClient::get_streaming(const std::string& url, std::string_view accept,
                                                  const BodySink& sink,
                                                  const std::atomic<bool>* cancelled) const {
  CurlSlistPtr headers;
  if (!accept.empty()) {
    const std::string accept_header = "accept: " + std::string(accept);
    headers.reset(curl_slist_append(nullptr, accept_header.c_str()));
    if (!headers) return unexpected(HttpError{HttpFailureStage::Send, "out of memory"});
  }
  auto answered = perform(
      url,
      Request{.headers = headers.get(), .keep_body = false, .sink = &sink, .cancelled = cancelled});
  if (!answered) return unexpected(std::move(answered.error()));
  return answered->status;
}

Result<long, HttpError> HttpClient::post(const std::string& url, std::string_view content_type,
                                         std::span<const std::uint8_t> body) const {
  const std::string type_header = "content-type: " + std::string(content_type);
  CurlSlistPtr headers(curl_slist_append(nullptr, type_header.c_str()));
  // libcurl would add "Expect: 100-continue" to bodies above 1 MiB and wait for the
  // server's go-ahead before sending; the empty value leaves the header out.
  if (!headers || curl_slist_append(headers.get(), "Expect:") == nullptr) {
    return unexpected(HttpError{HttpFailureStage::Send, "out of memory"});
  }
  auto answered = perform(
      url, Request{.headers = headers.get(), .body = body, .post = true, .keep_body = false});
  if (answered) return answered->status;
  if (answered.error().stage == HttpFailureStage::ReadBody) return answered.error().status;
  return unexpected(std::move(answered.error()));
}

void cancel_all_transfers() noexcept {
  transfers_cancelled.store(true, std::memory_order_relaxed);
}

std::string_view http_reason_phrase(long status) noexcept {
  // clang-format off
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
  // clang-format on
}

std::string http_status_text(long status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

}  // namespace lumra::services
