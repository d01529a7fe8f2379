#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lumra/core/bootstrap/verify.h"
#include "lumra/core/result.h"
#include "services/bootstrap/verified_state.h"
#include "services/http/http_client.h"

namespace lumra::services {

struct BootstrapClientSettings {
  std::string bootstrap_url;  // the built-in chat origin + "/api/client/v1/bootstrap"
  std::string pinned_key;     // 43 characters of base64url
  std::string user_agent;
  std::chrono::milliseconds total_timeout{12'000};
  std::filesystem::path cache_path;  // see bootstrap_cache_path
  HttpTrust trust;                   // the program keeps the default
};

enum class BootstrapSource { Live, Cache };

struct BootstrapFetchResult {
  BootstrapSource source;
  core::VerifiedBootstrap verified;
};

// Fetches the signed envelope, falls back to the verified cache only when the service
// cannot be reached or answers with an error status, refuses a configuration older than
// the cached one, keeps the accepted envelope in the cache and stores the result in the
// shared state. Errors are the texts the pages show.
class BootstrapClient {
 public:
  explicit BootstrapClient(BootstrapClientSettings settings) : settings_(std::move(settings)) {}

  [[nodiscard]] Result<BootstrapFetchResult, std::string> fetch(VerifiedBootstrapState& state) const;

  [[nodiscard]] const std::string& pinned_key() const { return settings_.pinned_key; }

 private:
  [[nodiscard]] std::optional<core::VerifiedBootstrap> read_verified_cache() const;
  void write_cache(std::string_view envelope) const;

  BootstrapClientSettings settings_;
};

// $HOME/.local/share/lumra-chat/bootstrap-envelope.json, with HOME taken unchanged when it
// is set and valid UTF-8 (`home` is getenv("HOME")), else the current folder ".".
[[nodiscard]] std::filesystem::path bootstrap_cache_path(const char* home);

// The answer of the fetch command: {"source","appVersion","pinnedPubkey","verified"}.
[[nodiscard]] nlohmann::ordered_json bootstrap_fetch_result_json(const BootstrapFetchResult& result,
                                                                 std::string_view app_version,
                                                                 std::string_view pinned_key);

}  // namespace lumra::services
