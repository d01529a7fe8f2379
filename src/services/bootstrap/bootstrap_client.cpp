#include "services/bootstrap/bootstrap_client.h"

#include <cstdio>
#include <optional>
#include <string>

#include "lumra/core/text/utf8.h"
#include "services/fs/atomic_file.h"
#include "services/fs/home_folder.h"
#include "services/fs/private_folder.h"
#include "services/http/http_client.h"

namespace lumra::services {
namespace {

constexpr std::string_view kSecurityRejected = "SECURITY REJECTED: ";

bool is_success_status(long status) {
  return status >= 200 && status <= 299;
}

std::string http_status_error(long status) {
  return "bootstrap HTTP " + http_status_text(status);
}

// A live configuration older than the cached one would let a replayed envelope undo a
// security change, so it is refused; equal or missing issue times pass.
std::optional<std::string> rollback_fault(const core::VerifiedBootstrap& live,
                                          const std::optional<core::VerifiedBootstrap>& cached) {
  if (!cached || !live.config.issuedAt || !cached->config.issuedAt) return std::nullopt;
  const std::uint64_t live_time = *live.config.issuedAt;
  const std::uint64_t cached_time = *cached->config.issuedAt;
  if (live_time >= cached_time) return std::nullopt;
  return std::string(kSecurityRejected) + "bootstrap rollback detected (issuedAt " +
         std::to_string(live_time) + " < " + std::to_string(cached_time) + ")";
}

BootstrapFetchResult use_cache(core::VerifiedBootstrap cached, VerifiedBootstrapState& state) {
  state.replace(cached);
  return {BootstrapSource::Cache, std::move(cached)};
}

}  // namespace

std::optional<core::VerifiedBootstrap> BootstrapClient::read_verified_cache() const {
  // One byte over the envelope limit is enough for verification to refuse an oversized
  // file, whatever its real size.
  auto text = read_regular_file(settings_.cache_path, core::kMaxBootstrapEnvelopeBytes + 1);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto verified = core::verify_bootstrap_envelope(*text, settings_.pinned_key);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

void BootstrapClient::write_cache(std::string_view envelope) const {
  // The fetch succeeded all the same; a later one that cannot reach the service finds the
  // cache it left before, or none, so a failure is only told.
  std::optional<std::string> failure;
  if (auto folder = open_private_folder(settings_.cache_path.parent_path()); !folder) {
    failure = std::move(folder.error());
  } else if (auto written = write_file_atomically(settings_.cache_path, envelope); !written) {
    failure = std::move(written.error());
  }
  if (failure) {
    std::fprintf(stderr, "[lumra-bootstrap] could not save the bootstrap cache: %s\n",
                 failure->c_str());
  }
}

Result<BootstrapFetchResult, std::string> BootstrapClient::fetch(
    VerifiedBootstrapState& state) const {
  std::optional<core::VerifiedBootstrap> cached = read_verified_cache();

  auto client =
      HttpClient::create({settings_.total_timeout, settings_.user_agent, settings_.trust});
  if (!client) return unexpected("http client error: " + client.error());

  // One byte over the envelope limit is enough for verification to refuse an oversized
  // answer, and a hostile server cannot make us hold more.
  auto response = client->get(settings_.bootstrap_url, core::kMaxBootstrapEnvelopeBytes + 1);
  if (!response) {
    const HttpError& error = response.error();
    const bool answered_with_error_status =
        error.stage == HttpFailureStage::ReadBody && !is_success_status(error.status);
    if (error.stage == HttpFailureStage::Send || answered_with_error_status) {
      if (cached) return use_cache(std::move(*cached), state);
      if (answered_with_error_status) return unexpected(http_status_error(error.status));
      return unexpected("bootstrap network error: " + error.message);
    }
    return unexpected("read error: " + error.message);
  }
  if (!is_success_status(response->status)) {
    if (cached) return use_cache(std::move(*cached), state);
    return unexpected(http_status_error(response->status));
  }

  const std::string envelope = core::to_utf8_lossy(response->body);
  auto live = core::verify_bootstrap_envelope(envelope, settings_.pinned_key);
  if (!live) return unexpected(std::string(kSecurityRejected) + live.error().message());
  if (auto fault = rollback_fault(*live, cached)) return unexpected(std::move(*fault));

  write_cache(envelope);
  state.replace(*live);
  return BootstrapFetchResult{BootstrapSource::Live, std::move(*live)};
}

std::filesystem::path bootstrap_cache_path(const char* home) {
  return program_state_folder(home) / "bootstrap-envelope.json";
}

nlohmann::ordered_json bootstrap_fetch_result_json(const BootstrapFetchResult& result,
                                                   std::string_view app_version,
                                                   std::string_view pinned_key) {
  nlohmann::ordered_json answer;
  answer["source"] = result.source == BootstrapSource::Live ? "live" : "cache";
  answer["appVersion"] = app_version;
  answer["pinnedPubkey"] = pinned_key;
  answer["verified"] = core::verified_bootstrap_json(result.verified);
  return answer;
}

}  // namespace lumra::services
