/*
 * Serves an update feed and one package from a loopback server for updater tests. A test sets the
 * public fields feed, package, package_status and announce_size, or calls offer to fill feed,
 * before the updater makes a request. The handlers read those fields when each request arrives, so
 * a change applies to the next request. The package handler counts requests and keeps the last
 * Accept header, so a test can check what the client sent. The private constructor registers both
 * routes and only then starts the server.
 */
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "services/update/updater.h"
#include "support/loopback_server.h"
#include "support/minisign_signer.h"

namespace lumra::testing_support {

// Cycles through 23 characters starting at `seed`, so the content is not one repeated byte: with
// seed 'a', bytes 0–22 are 'a'…'w' and byte 23 is 'a' again.
inline std::string package_content(std::size_t size, char seed = 'a') {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return content;
}

// A loopback update feed. Serves the feed and one package; what they say is set before each
// request.
class UpdateFeed {
 public:
  UpdateFeed() : UpdateFeed(std::make_unique<LoopbackServer>()) {}
  explicit UpdateFeed(const TestCertificate& identity)
      : UpdateFeed(std::make_unique<LoopbackServer>(identity)) {}

  nlohmann::json feed = nlohmann::json::object();
  std::string package;
  int package_status = 200;
  bool announce_size = true;  // false: chunked, without Content-Length

  [[nodiscard]] std::string feed_url() const { return server_->origin() + "/dl/latest.json"; }
  [[nodiscard]] std::string package_url() const { return server_->origin() + "/pkg/lumra.bin"; }

  // A feed offering `version` with this package and signature for every package kind.
  void offer(const std::string& version, const std::string& signature_file,
             std::optional<std::uint64_t> size = std::nullopt,
             std::optional<std::string> notes = "Fixes") {
    // Replaces the whole feed, so fields from an earlier offer do not carry over.
    feed = {{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}};
    if (notes) feed["notes"] = *notes;
    nlohmann::json entry = {{"url", package_url()}, {"signature", base64_of(signature_file)}};
    if (size) entry["size"] = *size;
    // Each platform key gets a copy of the same entry, so every package kind points at the one
    // package URL.
    for (const auto kind : {services::PackageKind::AppImage, services::PackageKind::Deb,
                            services::PackageKind::Rpm}) {
      feed["platforms"][services::platform_key(kind)] = entry;
    }
  }

 private:
  explicit UpdateFeed(std::unique_ptr<LoopbackServer> server) : server_(std::move(server)) {
    server_->http.Get("/dl/latest.json",
                      [this](const httplib::Request&, httplib::Response& response) {
                        response.set_content(feed.dump(), "application/json");
                      });
    server_->http.Get(
        "/pkg/lumra.bin", [this](const httplib::Request& request, httplib::Response& response) {
          // The count and the header are recorded before the status is set, so they are kept for
          // error statuses too.
          ++package_requests;
          accept_header = request.get_header_value("Accept");
          response.status = package_status;
          if (announce_size) {
            response.set_content(package, "application/octet-stream");
            return;
          }
          response.set_chunked_content_provider(
              "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                // Sends pieces of at most 4096 bytes: a 10000-byte package goes out at offsets 0,
                // 4096 and 8192, and the last piece of 1808 bytes ends the body. An empty package
                // writes nothing and calls done() at offset 0.
                const std::size_t piece = std::min<std::size_t>(4096, package.size() - offset);
                if (piece > 0) sink.write(package.data() + offset, piece);
                if (offset + piece == package.size()) sink.done();
                return true;
              });
        });
    server_->start();
  }

  std::unique_ptr<LoopbackServer> server_;

 public:
  std::string accept_header;
  std::atomic<int> package_requests = 0;
};

}  // namespace lumra::testing_support
