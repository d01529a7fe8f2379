#pragma once

// The box service of the transfer benchmarks, built so that it is never what they measure:
// frames are answered from memory with one writev each, request bodies are read in large
// pieces and dropped, every connection has a thread of its own and TCP_NODELAY (as a web
// server's kept-alive connections have), and nothing is hashed or stored. Plain HTTP/1.1
// on the loopback interface, kept alive, with the box API's four routes:
//   GET  /api/box/{id}/manifest     the two headers of a box added with add_box
//   GET  /api/box/{id}/chunks/{i}   its frame i
//   POST (anything)                 201, body dropped
// Anything else is answered 404. The tests' loopback box service checks and stores what it
// is sent; this one is only fast.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumra/core/text/utf8.h"

namespace lumra::bench {

class StaticBoxServer {
 public:
  StaticBoxServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the benchmark's box server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_connections(); });
  }
  StaticBoxServer(const StaticBoxServer&) = delete;
  StaticBoxServer& operator=(const StaticBoxServer&) = delete;
  ~StaticBoxServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      const std::lock_guard lock(mutex_);
      for (const int connection : connections_) ::shutdown(connection, SHUT_RDWR);
    }
    for (std::thread& thread : threads_) thread.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The box's manifest answer (its JSON text) and frames, served until the server goes.
  void add_box(const std::string& id, std::string manifest, std::vector<std::string> frames) {
    const std::lock_guard lock(mutex_);
    boxes_[id] = Box{std::move(manifest), std::move(frames)};
  }

 private:
  struct Box {
    std::string manifest;
    std::vector<std::string> frames;
  };

  // Large enough that a 1 MiB body arrives in a few reads.
  static constexpr std::size_t kReadBytes = std::size_t{1} << 20;

  void accept_connections() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (stopping_) return;
        continue;
      }
      const int on = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      threads_.emplace_back([this, connection] { serve(connection); });
    }
  }

  // One kept-alive connection, read through one buffer: a head is parsed where it lies,
  // then dropped with its body, and what follows is kept for the next request.
  void serve(int connection) {
    std::vector<char> buffer(kReadBytes);
    std::size_t held = 0;
    const auto receive = [&] {
      const ssize_t got = ::recv(connection, buffer.data() + held, buffer.size() - held, 0);
      if (got > 0) held += static_cast<std::size_t>(got);
      return got > 0;
    };
    const auto drop_front = [&](std::size_t bytes) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(bytes),
                buffer.begin() + static_cast<std::ptrdiff_t>(held), buffer.begin());
      held -= bytes;
    };
    while (true) {
      const std::size_t head_end = std::string_view(buffer.data(), held).find("\r\n\r\n");
      if (head_end == std::string_view::npos) {
        if (held == buffer.size() || !receive()) break;
        continue;
      }
      const std::string head(buffer.data(), head_end);
      drop_front(head_end + 4);
      for (std::uint64_t unread = content_length(head); unread > 0;) {
        if (held == 0 && !receive()) return close_connection(connection);
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(unread, held));
        drop_front(step);
        unread -= step;
      }
      if (!answer(connection, head)) break;
    }
    close_connection(connection);
  }

  void close_connection(int connection) {
    const std::lock_guard lock(mutex_);
    std::erase(connections_, connection);
    ::close(connection);
  }

  static std::uint64_t content_length(std::string_view head) {
    const std::string lower = core::to_ascii_lowercase(head);
    constexpr std::string_view kName = "\r\ncontent-length:";
    const std::size_t at = lower.find(kName);
    if (at == std::string::npos) return 0;
    std::string_view value = std::string_view(lower).substr(at + kName.size());
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    std::uint64_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    return length;
  }

  bool answer(int connection, std::string_view head) {
    const std::string_view request_line = head.substr(0, head.find("\r\n"));
    if (request_line.starts_with("POST ")) {
      return send_answer(connection, "201 Created", "application/json", {});
    }
    const std::string_view path = request_line.substr(
        std::min(request_line.find(' ') + 1, request_line.size()),
        request_line.rfind(' ') - std::min(request_line.find(' ') + 1, request_line.size()));
    std::string_view body;
    const char* type = "application/octet-stream";
    {
      const std::lock_guard lock(mutex_);
      if (!find(path, body, type)) return send_answer(connection, "404 Not Found", type, {});
    }
    // The boxes are never changed or removed once added, so the body outlives the lock.
    return send_answer(connection, "200 OK", type, body);
  }

  // Called with the mutex held.
  bool find(std::string_view path, std::string_view& body, const char*& type) const {
    constexpr std::string_view kPrefix = "/api/box/";
    if (!path.starts_with(kPrefix)) return false;
    path.remove_prefix(kPrefix.size());
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    const auto box = boxes_.find(std::string(path.substr(0, slash)));
    if (box == boxes_.end()) return false;
    const std::string_view rest = path.substr(slash);
    if (rest == "/manifest") {
      body = box->second.manifest;
      type = "application/json";
      return true;
    }
    constexpr std::string_view kChunks = "/chunks/";
    if (!rest.starts_with(kChunks)) return false;
    std::size_t index = 0;
    const std::string_view digits = rest.substr(kChunks.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (error != std::errc{} || end != digits.data() + digits.size() ||
        index >= box->second.frames.size()) {
      return false;
    }
    body = box->second.frames[index];
    return true;
  }

  // The head and the body in one call, so that no part of an answer waits for another.
  static bool send_answer(int connection, std::string_view status, std::string_view type,
                          std::string_view body) {
    const std::string head = "HTTP/1.1 " + std::string(status) +
                             "\r\nContent-Type: " + std::string(type) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                       {const_cast<char*>(body.data()), body.size()}};
    std::size_t left = head.size() + body.size();
    iovec* next = pieces;
    int count = 2;
    while (left > 0) {
      const ssize_t sent = ::writev(connection, next, count);
      if (sent <= 0) return false;
      left -= static_cast<std::size_t>(sent);
      for (auto done = static_cast<std::size_t>(sent); done > 0 && count > 0;) {
        const std::size_t step = std::min(done, next->iov_len);
        next->iov_base = static_cast<char*>(next->iov_base) + step;
        next->iov_len -= step;
        done -= step;
        if (next->iov_len == 0) {
          ++next;
          --count;
        }
      }
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::map<std::string, Box> boxes_;
};

}  // namespace lumra::bench
