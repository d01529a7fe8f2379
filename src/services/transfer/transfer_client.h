#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/container/error.h"
#include "lumra/core/result.h"
#include "services/bootstrap/verified_state.h"
#include "services/http/http_client.h"
#include "services/transfer/event_sink.h"

namespace lumra::services {

inline constexpr std::string_view kUploadProgressEvent = "lumra-upload-progress";
inline constexpr std::string_view kDownloadProgressEvent = "lumra-download-progress";

// The whole exchange of one request: connecting, sending and the response with its body.
inline constexpr std::chrono::seconds kTransferRequestTimeout{60};

// What one transfer talks through. Copies share the client and its connections, so the
// tasks of one transfer each hold one.
struct TransferClient {
  std::string base_url;  // request paths are appended to it; no trailing '/'
  HttpClient client;
};

// The box API's base URL: the caller's argument when given (even an empty one), else the
// chat origin of the verified bootstrap, else the built-in origin.
[[nodiscard]] std::string resolve_base_url(const std::optional<std::string>& argument,
                                           const VerifiedBootstrapState& state,
                                           std::string_view built_in_origin);

// The proxy URL for a proxy argument: "host:port" and other texts without a usable scheme
// are read as "http://…", and socks proxies without a port get 1080. The error is
// "invalid proxy: " and the URL parser's description of the text as given.
[[nodiscard]] Result<std::string, std::string> proxy_url(std::string_view text);

// A client of one transfer: 60 seconds per request, no User-Agent, the proxies of the
// environment or, given a proxy argument, that proxy alone. Every trailing '/' of the
// base URL goes; nothing else of it is checked before the first request. Tests loosen the
// trust for loopback servers; the program keeps the default.
[[nodiscard]] Result<TransferClient, core::ContainerError> build_transfer_client(
    std::string base_url, const std::optional<std::string>& proxy, HttpTrust trust = {});

// Sends {"done":…,"total":…} under the event's name. Delivery is best effort: a transfer
// never waits for or fails on it.
void emit_transfer_progress(EventSink& events, std::string_view event, std::uint64_t done,
                            std::uint64_t total);

}  // namespace lumra::services
