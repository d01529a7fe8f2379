#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace lumra::testing_support {

// A TCP socket (with `flags` beside SOCK_CLOEXEC) listening on 127.0.0.1 at a free port,
// which goes to `port`.
inline int listen_on_loopback(int flags, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port on 127.0.0.1 that takes connections into its queue and never answers, so a test
// can tell whether a client tried to reach it, whatever protocol the client meant to speak.
class SilentListener {
 public:
  SilentListener() { fd_ = listen_on_loopback(SOCK_NONBLOCK, port_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() { ::close(fd_); }

  // "<scheme>://127.0.0.1:<port>/".
  [[nodiscard]] std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

  // Whether a connection has come in since the last call.
  [[nodiscard]] bool was_contacted() {
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace lumra::testing_support
