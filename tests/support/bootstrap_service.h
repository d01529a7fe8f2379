#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "support/loopback_server.h"

namespace lumra::testing_support {

// The bootstrap endpoint of a loopback service, over http or, given a certificate, https:
// every request is answered with `status` and `body`, which a test may change between
// requests, and counted.
struct BootstrapService {
  LoopbackServer server;
  std::atomic<int> status{200};
  std::string body;
  std::atomic<int> requests{0};

  explicit BootstrapService(std::string envelope = {}) : body(std::move(envelope)) { serve(); }
  explicit BootstrapService(const TestCertificate& identity, std::string envelope = {})
      : server(identity), body(std::move(envelope)) {
    serve();
  }

  [[nodiscard]] std::string url() const { return server.origin() + "/api/client/v1/bootstrap"; }

 private:
  void serve() {
    server.http.Get("/api/client/v1/bootstrap",
                    [this](const httplib::Request&, httplib::Response& response) {
                      ++requests;
                      response.status = status;
                      response.set_content(body, "application/json");
                    });
    server.start();
  }
};

}  // namespace lumra::testing_support
