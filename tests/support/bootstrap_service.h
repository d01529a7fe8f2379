#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "support/loopback_server.h"

namespace lumra::testing_support {

// The bootstrap endpoint of a loopback service: every request is answered with `status`
// and `body`, which a test may change between requests.
struct BootstrapService {
  LoopbackServer server;
  std::atomic<int> status{200};
  std::string body;

  explicit BootstrapService(std::string envelope = {}) : body(std::move(envelope)) {
    server.http.Get("/api/client/v1/bootstrap", [this](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "application/json");
    });
    server.start();
  }

  [[nodiscard]] std::string url() const { return server.origin() + "/api/client/v1/bootstrap"; }
};

}  // namespace lumra::testing_support
