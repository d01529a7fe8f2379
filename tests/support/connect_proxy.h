#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace lumra::testing_support {

// An http proxy on 127.0.0.1 that answers CONNECT the way a test asks: tunnel to the
// requested port of 127.0.0.1 (and nowhere else), refuse with 403, or agree and then hang
// up before a byte of the tunnel is relayed. Given a certificate it is an https proxy,
// which only refuses or hangs up: a CONNECT it records shows that the client trusted it.
// As a SOCKS5 proxy (no authentication) it does the same with SOCKS5's CONNECT command,
// recorded as "CONNECT {host}:{port}".
class ConnectProxy {
 public:
  enum class Mode { Tunnel, Refuse, AgreeThenHangUp };
  enum class Protocol { Http, Socks5 };

  explicit ConnectProxy(Mode mode, const TestCertificate* identity = nullptr)
      : ConnectProxy(mode, Protocol::Http, identity) {}
  ConnectProxy(Mode mode, Protocol protocol, const TestCertificate* identity = nullptr)
      : mode_(mode), protocol_(protocol) {
    if (identity != nullptr) {
      if (mode == Mode::Tunnel) throw std::logic_error("the https proxy does not tunnel");
      if (protocol == Protocol::Socks5)
        throw std::logic_error("the SOCKS5 proxy speaks in the clear");
      tls_.reset(SSL_CTX_new(TLS_server_method()));
      SSL_CTX_use_certificate(tls_.get(), identity->certificate());
      SSL_CTX_use_PrivateKey(tls_.get(), identity->key());
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(stop_pipe_.data(), O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "the proxy's stop pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  ~ConnectProxy() {
    // Closing the write end wakes every loop that polls the read end, for good.
    ::close(stop_pipe_[1]);
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    ::close(stop_pipe_[0]);
    ::close(listener_);
  }

  [[nodiscard]] std::string url() const {
    const char* scheme = protocol_ == Protocol::Socks5 ? "socks5" : tls_ ? "https" : "http";
    return scheme + std::string("://127.0.0.1:") + std::to_string(port_);
  }
  [[nodiscard]] int port() const { return port_; }

  // The request lines of the CONNECT requests received so far.
  [[nodiscard]] std::vector<std::string> connect_lines() const {
    const std::lock_guard lock(mutex_);
    return connect_lines_;
  }

 private:
  struct SslCtxFree {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };

  // One accepted connection, read and written in the clear or through TLS.
  struct Peer {
    int fd;
    std::unique_ptr<SSL, SslFree> ssl;

    [[nodiscard]] bool read_byte(char& byte) const {
      return ssl ? SSL_read(ssl.get(), &byte, 1) == 1 : ::recv(fd, &byte, 1, 0) == 1;
    }
    [[nodiscard]] bool send_text(std::string_view text) const {
      while (!text.empty()) {
        const int size = static_cast<int>(text.size());
        const long sent = ssl ? SSL_write(ssl.get(), text.data(), size)
                              : ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    }
  };

  static sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  // Waits until `fd` can be read; false once the proxy stops.
  bool wait_readable(int fd) const {
    std::array<pollfd, 2> fds = {pollfd{fd, POLLIN, 0}, pollfd{stop_pipe_[0], POLLIN, 0}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  void accept_loop() {
    while (wait_readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) connections_.emplace_back([this, client] { serve(client); });
    }
  }

  // The request head, up to and with its empty line; empty when the client left first.
  std::string read_head(const Peer& peer) const {
    std::string head;
    char byte = 0;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n") &&
           (peer.ssl || wait_readable(peer.fd)) && peer.read_byte(byte)) {
      head.push_back(byte);
    }
    return head.ends_with("\r\n\r\n") ? head : std::string();
  }

  void serve(int client) {
    Peer peer{client, nullptr};
    if (tls_) {
      peer.ssl.reset(SSL_new(tls_.get()));
      SSL_set_fd(peer.ssl.get(), client);
    }
    // A client that refuses the proxy's certificate ends the handshake here.
    if (protocol_ == Protocol::Socks5) {
      answer_socks5(peer);
    } else if (!peer.ssl || SSL_accept(peer.ssl.get()) == 1) {
      answer(peer);
    }
    peer.ssl.reset();
    ::close(client);
  }

  void answer(const Peer& peer) {
    const std::string head = read_head(peer);
    const std::string line = head.substr(0, head.find("\r\n"));
    constexpr std::string_view kPrefix = "CONNECT 127.0.0.1:";
    if (line.starts_with("CONNECT ")) {
      const std::lock_guard lock(mutex_);
      connect_lines_.push_back(line);
    }
    if (!line.starts_with(kPrefix) || mode_ == Mode::Refuse) {
      (void)peer.send_text("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    } else if (mode_ == Mode::AgreeThenHangUp) {
      (void)peer.send_text("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      tunnel(peer, std::atoi(line.c_str() + kPrefix.size()));
    }
  }

  void tunnel(const Peer& client, int port) {
    tunnel(client, port, "HTTP/1.1 200 Connection established\r\n\r\n",
           "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  }

  void tunnel(const Peer& client, int port, std::string_view agreed, std::string_view failed) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback_address(port);
    if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      (void)client.send_text(failed);
    } else if (client.send_text(agreed)) {
      relay(client.fd, upstream);
    }
    ::close(upstream);
  }

  // Exactly `count` bytes, or empty when the client left first.
  std::string read_exactly(const Peer& peer, std::size_t count) const {
    std::string bytes;
    char byte = 0;
    while (bytes.size() < count && wait_readable(peer.fd) && peer.read_byte(byte))
      bytes.push_back(byte);
    return bytes.size() == count ? bytes : std::string();
  }

  // RFC 1928 without authentication: the greeting, then one CONNECT request to an IPv4
  // address or a host name. Only 127.0.0.1 is tunnelled to.
  void answer_socks5(const Peer& peer) {
    using namespace std::string_literals;
    const std::string greeting = read_exactly(peer, 2);
    if (greeting.size() != 2 || greeting[0] != 5 ||
        read_exactly(peer, static_cast<unsigned char>(greeting[1])).empty() ||
        !peer.send_text("\x05\x00"s)) {
      return;
    }
    const std::string request = read_exactly(peer, 4);
    if (request.size() != 4 || request[0] != 5 || request[1] != 1) return;
    std::string host;
    if (request[3] == 1) {
      const std::string address = read_exactly(peer, 4);
      if (address.empty()) return;
      for (const char part : address) {
        host += (host.empty() ? "" : ".") + std::to_string(static_cast<unsigned char>(part));
      }
    } else if (request[3] == 3) {
      const std::string length = read_exactly(peer, 1);
      if (length.empty()) return;
      host = read_exactly(peer, static_cast<unsigned char>(length[0]));
    } else {
      return;
    }
    const std::string port_bytes = read_exactly(peer, 2);
    if (port_bytes.empty()) return;
    const int port =
        static_cast<unsigned char>(port_bytes[0]) * 256 + static_cast<unsigned char>(port_bytes[1]);
    {
      const std::lock_guard lock(mutex_);
      connect_lines_.push_back("CONNECT " + host + ":" + std::to_string(port));
    }
    const std::string agreed = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
    const std::string refused = "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s;
    if (host != "127.0.0.1" || mode_ == Mode::Refuse) {
      (void)peer.send_text(refused);
    } else if (mode_ == Mode::AgreeThenHangUp) {
      (void)peer.send_text(agreed);
    } else {
      tunnel(peer, port, agreed, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s);
    }
  }

  // Copies bytes both ways until either side closes or the proxy stops.
  void relay(int a, int b) const {
    std::array<pollfd, 3> fds = {pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0},
                                 pollfd{stop_pipe_[0], POLLIN, 0}};
    std::array<char, 16384> buffer{};
    while (true) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      for (std::size_t from = 0; from < 2; ++from) {
        if (fds[from].revents == 0) continue;
        const ssize_t count = ::recv(fds[from].fd, buffer.data(), buffer.size(), 0);
        if (count <= 0) return;
        const Peer to{fds[1 - from].fd, nullptr};
        if (!to.send_text(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return;
      }
    }
  }

  Mode mode_;
  Protocol protocol_;
  std::unique_ptr<SSL_CTX, SslCtxFree> tls_;
  int listener_ = -1;
  int port_ = 0;
  std::array<int, 2> stop_pipe_{-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
  mutable std::mutex mutex_;
  std::vector<std::string> connect_lines_;
};

}  // namespace lumra::testing_support
