#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "support/test_pki.h"

namespace lumra::testing_support {

// A real HTTP server on 127.0.0.1 and a free port, served from its own thread for the
// lifetime of the object; given a certificate, it speaks https. Routes are added to `http`
// before start().
class LoopbackServer {
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;

 public:
  httplib::Server& http;

  LoopbackServer() : LoopbackServer(std::make_unique<httplib::Server>(), "http") {}
  // The server keeps its own references to the certificate and key.
  explicit LoopbackServer(const TestCertificate& identity)
      : LoopbackServer(std::make_unique<httplib::SSLServer>(identity.certificate(), identity.key()),
                       "https") {}
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  // Listens on a free port, or on `port` when one is given (port() is -1 when it is taken).
  void start(int port = 0) {
    if (port == 0) {
      port_ = http.bind_to_any_port("127.0.0.1");
    } else {
      port_ = http.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    // The socket listens from bind on, so clients may connect before the loop runs.
    thread_ = std::thread([this] { http.listen_after_bind(); });
    // A stop() that comes before the loop runs would be missed, and the destructor would
    // wait for ever.
    while (port_ > 0 && !http.is_running()) std::this_thread::yield();
  }

  void stop() {
    if (thread_.joinable()) {
      http.stop();
      thread_.join();
    }
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string origin() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme)
      : server_(std::move(server)), scheme_(std::move(scheme)), http(*server_) {}

  int port_ = 0;
  std::thread thread_;
};

// A loopback port on which nothing listens: one that was just free.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// An address on which nothing listens.
inline std::string unreachable_origin() {
  return "http://127.0.0.1:" + std::to_string(free_loopback_port());
}

}  // namespace lumra::testing_support
