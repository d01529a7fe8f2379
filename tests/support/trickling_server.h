#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/loopback_server.h"

namespace lumra::testing_support {

// A loopback server whose /trickle body comes in 4 KiB pieces, one every 20 ms, for ten
// seconds at most: a download that is still running whenever a test acts on it. Counts
// the requests whose client went away before the end.
class TricklingServer {
 public:
  TricklingServer() {
    server_.http.Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
            static const std::string piece(4096, 'x');
            if (offset >= 500 * piece.size()) {
              sink.done();
              return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (sink.is_writable() && sink.write(piece.data(), piece.size())) return true;
            ++left_early_;
            return false;
          });
    });
    server_.start();
  }

  [[nodiscard]] std::string url() const { return server_.origin() + "/trickle"; }
  [[nodiscard]] int left_early() const { return left_early_; }

  // Waits, within a generous bound, until `count` requests went away early.
  [[nodiscard]] bool wait_for_left_early(int count) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (left_early_ < count && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return left_early_ >= count;
  }

 private:
  LoopbackServer server_;
  std::atomic<int> left_early_ = 0;
};

}  // namespace lumra::testing_support
