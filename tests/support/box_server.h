#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/crypto/random.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/text/base64.h"
#include "support/loopback_server.h"

namespace lumra::testing_support {

// The four requests of the box API.
enum class BoxRoute { ManifestPost, ManifestGet, ChunkPost, ChunkGet };

// One scripted outcome, used up by the request it meets instead of the normal answer.
struct BoxFault {
  enum class Kind { Serve, Status, Redirect, Drop, Body, CutBody };

  Kind kind = Kind::Serve;
  std::chrono::milliseconds delay{0};  // waited before the outcome
  int status = 0;                      // Status
  std::string body;                    // Body
  std::size_t bytes_sent = 0;          // CutBody
  std::string location;                // Redirect

  BoxFault() = default;
  explicit BoxFault(Kind outcome) : kind(outcome) {}

  // The normal answer, `delay` late.
  static BoxFault delayed(std::chrono::milliseconds delay) { return BoxFault().after(delay); }
  // This status with an empty body; nothing is stored.
  static BoxFault answer(int status) {
    BoxFault fault(Kind::Status);
    fault.status = status;
    return fault;
  }
  // This redirect status with a Location header; nothing is stored.
  static BoxFault redirect(int status, std::string location) {
    BoxFault fault(Kind::Redirect);
    fault.status = status;
    fault.location = std::move(location);
    return fault;
  }
  // The connection closes without a byte of response.
  static BoxFault drop() { return BoxFault(Kind::Drop); }
  // Status 200 with this body; nothing is stored.
  static BoxFault replace_body(std::string body) {
    BoxFault fault(Kind::Body);
    fault.body = std::move(body);
    return fault;
  }
  // The normal answer's head, which announces the whole body, then only the body's first
  // `bytes_sent` bytes before the connection closes.
  static BoxFault cut_body(std::size_t bytes_sent) {
    BoxFault fault(Kind::CutBody);
    fault.bytes_sent = bytes_sent;
    return fault;
  }

  // The same outcome, `wait` late.
  BoxFault after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
};

using BoxClock = std::chrono::steady_clock;

// One request as the server saw it.
struct RequestRecord {
  std::string method;
  std::string path;
  std::optional<BoxRoute> route;  // none: not a request of the box API
  std::string box_id;
  std::optional<std::uint64_t> index;  // chunk requests
  httplib::Headers headers;
  std::size_t body_size = 0;
  BoxClock::time_point arrived;   // the whole request had been read
  BoxClock::time_point answered;  // the answer was handed over, or the connection dropped
  int status = 0;                 // 0: dropped

  // The first value of a header, empty when it was not sent.
  [[nodiscard]] std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// What the server holds of one box: the manifest as received and the frames stored so far.
struct StoredBox {
  core::Bytes outerHeader;
  core::Bytes sealedInnerHeader;
  std::vector<std::string> chunkHashes;
  std::uint64_t chunkSize = 0;
  std::uint64_t totalEncryptedSize = 0;
  std::uint64_t ttlSec = 0;
  std::string manifestBody;                     // the request body; empty for a preloaded box
  std::map<std::uint64_t, core::Bytes> frames;  // by index

  [[nodiscard]] std::uint64_t chunkCount() const { return chunkHashes.size(); }
  [[nodiscard]] bool complete() const { return frames.size() == chunkHashes.size(); }
};

// A box whose frames are all stored, listed under their own digests.
inline StoredBox stored_box(std::span<const std::uint8_t> outer_header,
                            core::Bytes sealed_inner_header, std::vector<core::Bytes> frames,
                            std::uint64_t chunk_size = core::kChunkSize) {
  StoredBox box;
  box.outerHeader.assign(outer_header.begin(), outer_header.end());
  box.sealedInnerHeader = std::move(sealed_inner_header);
  box.chunkSize = chunk_size;
  box.ttlSec = 86'400;
  for (std::uint64_t index = 0; index < frames.size(); ++index) {
    box.chunkHashes.push_back(core::sha256_hex(frames[index]));
    box.totalEncryptedSize += frames[index].size();
    box.frames[index] = std::move(frames[index]);
  }
  return box;
}

// The manifest request body, parsed as a service would: every key present with its type,
// both headers in strict base64 and one 64-digit lowercase hex digest per chunk. Other
// keys are ignored. None when anything is off.
inline std::optional<StoredBox> parse_manifest_request(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  const auto is_digest = [](const nlohmann::json& item) {
    if (!item.is_string()) return false;
    const auto& text = item.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  const auto is_u64 = [&json](const char* key) {
    return json.contains(key) && json[key].is_number_unsigned();
  };
  if (!json.is_object() || !json.contains("outerHeaderBase64") ||
      !json["outerHeaderBase64"].is_string() || !json.contains("encryptedManifestBase64") ||
      !json["encryptedManifestBase64"].is_string() || !json.contains("chunkHashes") ||
      !json["chunkHashes"].is_array() || !is_u64("chunkCount") || !is_u64("chunkSize") ||
      !is_u64("totalEncryptedSize") || !is_u64("ttlSec")) {
    return std::nullopt;
  }
  const auto& hashes = json["chunkHashes"];
  if (hashes.empty() || hashes.size() != json["chunkCount"].get<std::uint64_t>() ||
      !std::all_of(hashes.begin(), hashes.end(), is_digest)) {
    return std::nullopt;
  }
  auto outer = core::base64_decode(json["outerHeaderBase64"].get<std::string>());
  auto sealed = core::base64_decode(json["encryptedManifestBase64"].get<std::string>());
  if (!outer || !sealed) return std::nullopt;
  StoredBox box;
  box.outerHeader = std::move(*outer);
  box.sealedInnerHeader = std::move(*sealed);
  box.chunkHashes = hashes.get<std::vector<std::string>>();
  box.chunkSize = json["chunkSize"].get<std::uint64_t>();
  box.totalEncryptedSize = json["totalEncryptedSize"].get<std::uint64_t>();
  box.ttlSec = json["ttlSec"].get<std::uint64_t>();
  box.manifestBody = body;
  return box;
}

// A loopback service with the box API, over http or, given a certificate, https:
//   POST/GET /api/box/{boxId}/manifest      POST/GET /api/box/{boxId}/chunks/{index}
// It stores boxes as a service would (201 for a stored manifest or frame), refuses what a
// service would refuse (400 malformed, 404 unknown, 409 already stored, 422 a frame that
// does not match its digest), and answers a manifest GET with nothing but the two keys a
// download reads. Scripted faults take the place of normal answers. Every request is
// recorded with its timing, and the requests handled at once are counted. Thread safe:
// tests read it while clients run.
class BoxServer {
 public:
  // Keep-alive is off unless asked for (see serve()); a benchmark wants it on, as a
  // service would have it.
  enum class Connections { OnePerRequest, KeepAlive };

  explicit BoxServer(Connections connections = Connections::OnePerRequest) { serve(connections); }
  explicit BoxServer(const TestCertificate& identity) : server_(identity) {
    serve(Connections::OnePerRequest);
  }
  BoxServer(const BoxServer&) = delete;
  BoxServer& operator=(const BoxServer&) = delete;
  ~BoxServer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();  // scripted delays end early, so that stop() need not wait
    server_.stop();
  }

  [[nodiscard]] std::string base_url() const { return server_.origin(); }

  // Outcomes for the next requests of a route (chunk routes: of any index), in order,
  // after those already scripted.
  void script(BoxRoute route, std::vector<BoxFault> faults) {
    append_script({route, std::nullopt}, std::move(faults));
  }
  // The same for the requests of one chunk index; they are used before those of any index.
  void script(BoxRoute route, std::uint64_t index, std::vector<BoxFault> faults) {
    append_script({route, index}, std::move(faults));
  }
  // Scripted outcomes that no request has met yet.
  [[nodiscard]] std::size_t unused_faults() const {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, queue] : scripts_) count += queue.size();
    return count;
  }

  // A box under a fresh id, as if uploaded in full.
  std::string add_box(const core::EncodedContainer& container) {
    std::string id = core::base64url_encode(core::random_bytes(18));
    add_box(id, stored_box(container.outerHeader, container.sealedInnerHeader, container.frames,
                           container.header.chunkSize));
    return id;
  }
  void add_box(const std::string& id, StoredBox box) {
    const std::lock_guard lock(mutex_);
    boxes_[id] = std::move(box);
  }

  [[nodiscard]] std::optional<StoredBox> box(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    const auto found = boxes_.find(id);
    if (found == boxes_.end()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] std::vector<std::string> box_ids() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, box] : boxes_) ids.push_back(id);
    return ids;
  }

  // The stored box laid out as a .lumra file: outer header, sealed inner header, frames.
  [[nodiscard]] core::Bytes container_file(const std::string& id) const {
    const std::optional<StoredBox> stored = box(id);
    if (!stored) throw std::runtime_error("no box " + id);
    if (!stored->complete()) throw std::runtime_error("box " + id + " lacks frames");
    core::Bytes file = stored->outerHeader;
    file.insert(file.end(), stored->sealedInnerHeader.begin(), stored->sealedInnerHeader.end());
    for (const auto& [index, frame] : stored->frames) {
      file.insert(file.end(), frame.begin(), frame.end());
    }
    return file;
  }

  // Every request so far, in order of arrival.
  [[nodiscard]] std::vector<RequestRecord> requests() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }
  // The requests of one route (and chunk index, when given), in order of arrival.
  [[nodiscard]] std::vector<RequestRecord> requests(BoxRoute route,
                                                    std::optional<std::uint64_t> index = {}) const {
    std::vector<RequestRecord> matching = requests();
    std::erase_if(matching, [&](const RequestRecord& record) {
      return record.route != route || (index && record.index != index);
    });
    return matching;
  }
  [[nodiscard]] std::size_t in_flight() const {
    const std::lock_guard lock(mutex_);
    return in_flight_;
  }
  [[nodiscard]] std::size_t max_in_flight() const {
    const std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  // Far above the four chunk requests a client sends at once, so that the server never
  // limits the concurrency it is there to observe.
  static constexpr std::size_t kWorkerThreads = 32;

  using ScriptKey = std::pair<BoxRoute, std::optional<std::uint64_t>>;

  struct Target {
    std::optional<BoxRoute> route;
    std::string box_id;
    std::optional<std::uint64_t> index;
  };

  void serve(Connections connections) {
    server_.http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // One request per connection. A client may silently send a request again when a
    // connection it reused closes without an answer, so a scripted drop would never reach
    // it; and an idle kept-alive connection would hold one of the worker threads.
    if (connections == Connections::OnePerRequest) server_.http.set_keep_alive_max_count(1);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    server_.http.Get(".*", handler);
    server_.http.Post(".*", handler);
    server_.http.Put(".*", handler);
    server_.http.Patch(".*", handler);
    server_.http.Delete(".*", handler);
    server_.http.set_socket_options([this](socket_t socket) {
      httplib::default_socket_options(socket);
      listener_ = socket;
    });
    server_.start();
    if (server_.port() <= 0) throw std::runtime_error("the box server cannot bind a port");
    // cpp-httplib listens with a backlog of 5; connections beyond it in a burst wait a
    // second for their client to try again, which would hide the client's concurrency.
    ::listen(listener_, SOMAXCONN);
  }

  // "/api/box/{boxId}/manifest" or "/api/box/{boxId}/chunks/{index}", by GET or POST.
  static Target target_of(const httplib::Request& request) {
    constexpr std::string_view kPrefix = "/api/box/";
    constexpr std::string_view kChunks = "/chunks/";
    const bool get = request.method == "GET";
    std::string_view path = request.path;
    if ((!get && request.method != "POST") || !path.starts_with(kPrefix)) return {};
    path.remove_prefix(kPrefix.size());
    const std::size_t slash = path.find('/');
    if (slash == 0 || slash == std::string_view::npos) return {};
    std::string box_id(path.substr(0, slash));
    const std::string_view rest = path.substr(slash);
    if (rest == "/manifest") {
      return {get ? BoxRoute::ManifestGet : BoxRoute::ManifestPost, std::move(box_id), {}};
    }
    if (!rest.starts_with(kChunks)) return {};
    const std::optional<std::uint64_t> index = chunk_index(rest.substr(kChunks.size()));
    if (!index) return {};
    return {get ? BoxRoute::ChunkGet : BoxRoute::ChunkPost, std::move(box_id), index};
  }

  // An index as clients write it: decimal digits without a leading zero, within 64 bits.
  static std::optional<std::uint64_t> chunk_index(std::string_view text) {
    std::uint64_t index = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, index);
    if (error != std::errc{} || stop != end || (text.size() > 1 && text.front() == '0')) {
      return std::nullopt;
    }
    return index;
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    const Target target = target_of(request);
    const auto [record, fault] = arrive(request, target);
    pause(fault.delay);
    if (fault.kind == BoxFault::Kind::Drop && drop_connection(request)) {
      leave(record, 0);
      return;
    }
    answer(fault, target, request.body, response);
    leave(record, response.status);
  }

  // Records the request, counts it in flight and takes its scripted outcome.
  std::pair<std::size_t, BoxFault> arrive(const httplib::Request& request, const Target& target) {
    const std::lock_guard lock(mutex_);
    RequestRecord& record = records_.emplace_back();
    record.method = request.method;
    record.path = request.path;
    record.route = target.route;
    record.box_id = target.box_id;
    record.index = target.index;
    record.headers = request.headers;
    record.body_size = request.body.size();
    record.arrived = BoxClock::now();
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    return {records_.size() - 1, next_fault(target)};
  }

  void leave(std::size_t record, int status) {
    const std::lock_guard lock(mutex_);
    records_[record].answered = BoxClock::now();
    records_[record].status = status;
    --in_flight_;
  }

  // Called with the mutex held.
  BoxFault next_fault(const Target& target) {
    if (!target.route) return {};
    for (const ScriptKey& key :
         {ScriptKey{*target.route, target.index}, ScriptKey{*target.route, std::nullopt}}) {
      const auto found = scripts_.find(key);
      if (found == scripts_.end() || found->second.empty()) continue;
      BoxFault fault = std::move(found->second.front());
      found->second.pop_front();
      return fault;
    }
    return {};
  }

  void append_script(const ScriptKey& key, std::vector<BoxFault> faults) {
    const std::lock_guard lock(mutex_);
    auto& queue = scripts_[key];
    std::move(faults.begin(), faults.end(), std::back_inserter(queue));
  }

  void pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, delay, [this] { return stopping_; });
  }

  void answer(const BoxFault& fault, const Target& target, const std::string& body,
              httplib::Response& response) {
    const char* type = content_type(target);
    switch (fault.kind) {
      case BoxFault::Kind::Status:
        response.status = fault.status;
        return;
      case BoxFault::Kind::Redirect:
        response.status = fault.status;
        response.set_header("Location", fault.location);
        return;
      case BoxFault::Kind::Body:
        response.status = 200;
        response.set_content(fault.body, type);
        return;
      case BoxFault::Kind::CutBody:
        serve_normally(target, body, response);
        cut_body(response, type, fault.bytes_sent);
        return;
      case BoxFault::Kind::Serve:
        serve_normally(target, body, response);
        return;
      case BoxFault::Kind::Drop:  // the connection could not be found
        response.status = 500;
        return;
    }
  }

  static const char* content_type(const Target& target) {
    const bool chunk = target.route == BoxRoute::ChunkGet || target.route == BoxRoute::ChunkPost;
    return chunk ? "application/octet-stream" : "application/json";
  }

  void serve_normally(const Target& target, const std::string& body, httplib::Response& response) {
    const std::lock_guard lock(mutex_);
    if (!target.route) {
      response.status = 404;
      return;
    }
    switch (*target.route) {
      case BoxRoute::ManifestPost:
        response.status = store_manifest(target.box_id, body);
        return;
      case BoxRoute::ManifestGet:
        serve_manifest(target.box_id, response);
        return;
      case BoxRoute::ChunkPost:
        response.status = store_frame(target.box_id, *target.index, body);
        return;
      case BoxRoute::ChunkGet:
        serve_frame(target.box_id, *target.index, response);
        return;
    }
  }

  // The store_ and serve_ functions are called with the mutex held.
  int store_manifest(const std::string& id, const std::string& body) {
    if (boxes_.contains(id)) return 409;
    std::optional<StoredBox> box = parse_manifest_request(body);
    if (!box) return 400;
    boxes_[id] = std::move(*box);
    return 201;
  }

  // A frame is checked against its listed digest before the slot is looked at, so that a
  // wrong frame for an index already stored is refused rather than passed as a repeat.
  int store_frame(const std::string& id, std::uint64_t index, const std::string& body) {
    const auto found = boxes_.find(id);
    if (found == boxes_.end()) return 404;
    StoredBox& box = found->second;
    if (index >= box.chunkCount()) return 400;
    if (core::sha256_hex(body) != box.chunkHashes[index]) return 422;
    if (box.frames.contains(index)) return 409;
    box.frames[index] = core::Bytes(body.begin(), body.end());
    return 201;
  }

  void serve_manifest(const std::string& id, httplib::Response& response) const {
    const auto found = boxes_.find(id);
    if (found == boxes_.end()) {
      response.status = 404;
      return;
    }
    const nlohmann::ordered_json manifest = {
        {"outerHeaderBase64", core::base64_encode(found->second.outerHeader)},
        {"encryptedManifestBase64", core::base64_encode(found->second.sealedInnerHeader)}};
    response.status = 200;
    response.set_content(manifest.dump(), "application/json");
  }

  void serve_frame(const std::string& id, std::uint64_t index, httplib::Response& response) const {
    const auto box = boxes_.find(id);
    if (box == boxes_.end() || !box->second.frames.contains(index)) {
      response.status = 404;
      return;
    }
    const core::Bytes& frame = box->second.frames.at(index);
    response.status = 200;
    response.set_content(reinterpret_cast<const char*>(frame.data()), frame.size(),
                         "application/octet-stream");
  }

  // The head keeps announcing the whole body; the provider stops after `bytes_sent`
  // bytes, and the server then closes the connection.
  static void cut_body(httplib::Response& response, const char* type, std::size_t bytes_sent) {
    auto whole = std::make_shared<std::string>(std::move(response.body));
    response.body.clear();
    response.set_content_provider(
        whole->size(), type,
        [whole, bytes_sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= bytes_sent) return false;
          return sink.write(whole->data() + offset, std::min(length, bytes_sent - offset));
        });
  }

  // cpp-httplib hands a handler no socket, so the connection is found by its two ports.
  // Its descriptor is then replaced by /dev/null: the peer sees the connection close with
  // nothing sent, while the server's own writes and its final close go nowhere and the
  // descriptor number is never free for another file in between.
  static bool drop_connection(const httplib::Request& request) {
    const int connection = connection_descriptor(request);
    if (connection < 0) return false;
    const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device < 0) return false;
    const bool replaced = ::dup3(null_device, connection, O_CLOEXEC) == connection;
    ::close(null_device);
    return replaced;
  }

  static int connection_descriptor(const httplib::Request& request) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int descriptor = std::stoi(entry.path().filename().string());
      if (port_of(descriptor, ::getsockname) == request.local_port &&
          port_of(descriptor, ::getpeername) == request.remote_port) {
        return descriptor;
      }
    }
    return -1;
  }

  // The port of one end of an IP socket; -1 for anything else.
  template <class AddressQuery>
  static int port_of(int descriptor, AddressQuery query) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (query(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
  }

  LoopbackServer server_;
  int listener_ = -1;  // owned by server_
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, StoredBox> boxes_;
  std::map<ScriptKey, std::deque<BoxFault>> scripts_;
  std::vector<RequestRecord> records_;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

}  // namespace lumra::testing_support
