#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/silent_listener.h"

namespace lumra::testing_support {

// A loopback server that answers every connection with bytes a test writes itself, one
// connection after another on its own thread: for answers no HTTP server library would
// send, such as a head that comes a line at a time. The request's head is read before
// `answer` gets the connection; `answer` should return soon once `stopping()` is true.
class RawLoopbackServer {
 public:
  using Answer = std::function<void(int connection, const RawLoopbackServer& server)>;

  explicit RawLoopbackServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = listen_on_loopback(0, port_);
    thread_ = std::thread([this] { serve(); });
  }
  RawLoopbackServer(const RawLoopbackServer&) = delete;
  RawLoopbackServer& operator=(const RawLoopbackServer&) = delete;
  ~RawLoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] bool stopping() const { return stopping_; }

  // Writes all of `bytes`; false once the client has gone.
  static bool send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      if (read_request_head(connection)) answer_(connection, *this);
      ::close(connection);
    }
  }

  // Reads up to the empty line that ends the request's head; the body, if any, is left
  // for `answer`.
  bool read_request_head(int connection) const {
    std::string head;
    char byte = 0;
    while (!stopping_ && head.find("\r\n\r\n") == std::string::npos) {
      pollfd ready{connection, POLLIN, 0};
      if (::poll(&ready, 1, 100) == 0) continue;
      if (::recv(connection, &byte, 1, 0) != 1) return false;
      head.push_back(byte);
    }
    return !stopping_;
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace lumra::testing_support
