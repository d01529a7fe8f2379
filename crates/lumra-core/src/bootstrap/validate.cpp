/*
 * Checks a parsed ClientBootstrapConfig in a fixed order and stops at the first group that fails:
 * the security floor, then the three endpoints through validate_endpoint, then three numeric
 * limits, then four version strings. Each group fails with its own BootstrapError kind. Floor
 * failures list every broken rule at once, while endpoint, range and version checks report only
 * the first bad entry. Nothing in the config is changed, and an empty Result means every check
 * passed.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumra/core/bootstrap/verify.h"

namespace lumra::core {
namespace {

// Builds an InvalidConfigValue error that carries only the argument text and leaves the endpoint
// detail empty.
unexpected<BootstrapError> invalid_value(std::string argument) {
  return unexpected(BootstrapError{BootstrapError::Kind::InvalidConfigValue, std::move(argument), {}});
}

// Every broken rule is reported, so that an operator sees the whole downgrade at once.
std::string broken_floor_rules(const SecurityFloor& floor) {
  std::string broken;
  // The separator goes in only between rules, so two broken rules read "e2eeRequired must be true,
  // allowIpEndpoints must be false", and an intact floor leaves the string empty.
  const auto add = [&](bool is_broken, std::string_view rule) {
    if (!is_broken) return;
    if (!broken.empty()) broken += ", ";
    broken += rule;
  };
  add(!floor.e2eeRequired, "e2eeRequired must be true");
  add(!floor.lumraV1Required, "lumraV1Required must be true");
  add(!floor.relayOnlyCalls, "relayOnlyCalls must be true");
  add(floor.allowIpEndpoints, "allowIpEndpoints must be false");
  return broken;
}

bool is_version_text(std::string_view version) {
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-';
  };
  // Accepts 1 to 32 ASCII letters, digits, '.', '+' or '-'. For example "1.4.0+b2" passes, "1.4
  // beta" fails on the space, and the empty string fails.
  return !version.empty() && version.size() <= 32 && std::all_of(version.begin(), version.end(), allowed);
}

}  // namespace

Result<void, BootstrapError> validate_client_config(const ClientBootstrapConfig& config) {
  if (std::string broken = broken_floor_rules(config.securityFloor); !broken.empty()) {
    return unexpected(BootstrapError{BootstrapError::Kind::SecurityFloorDowngrade, std::move(broken), {}});
  }

  struct EndpointRule {
    std::string_view field;
    // A reference into config, so the table borrows the three strings without copying them and
    // must not outlive config.
    const std::string& value;
    std::string_view scheme;
    bool is_origin;
  };
  const EndpointRule endpoints[] = {
      {"chatOrigin", config.endpoints.chatOrigin, "https", true},
      {"wsUrl", config.endpoints.wsUrl, "wss", false},
      {"downloadOrigin", config.endpoints.downloadOrigin, "https", true},
  };
  for (const EndpointRule& rule : endpoints) {
    // A returned rejection ends the loop at once, and its details travel in the error's endpoint
    // part rather than in its argument.
    if (auto rejection = validate_endpoint(rule.field, rule.value, rule.scheme, rule.is_origin)) {
      return unexpected(BootstrapError{BootstrapError::Kind::EndpointRejected, {}, std::move(*rejection)});
    }
  }

  struct Range {
    std::string_view name;
    std::uint64_t value;
    std::uint64_t max;
  };
  const Range limits[] = {
      {"limits.chunkBytes", config.limits.chunkBytes, 16'777'216},
      {"limits.maxLumraBytes", config.limits.maxLumraBytes, std::uint64_t{1} << 36},
      {"limits.boxTtlHours", config.limits.boxTtlHours, 8'784},
  };
  for (const Range& limit : limits) {
    // Zero is refused as well as anything above max. For example chunkBytes = 0 gives
    // "limits.chunkBytes out of range: 0", and maxLumraBytes may be at most 2^36 = 68'719'476'736.
    if (limit.value < 1 || limit.value > limit.max) {
      return invalid_value(std::string(limit.name) + " out of range: " + std::to_string(limit.value));
    }
  }

  const std::pair<std::string_view, const std::string&> versions[] = {
      {"desktopLatest", config.versions.desktopLatest},
      {"desktopMin", config.versions.desktopMin},
      {"androidLatest", config.versions.androidLatest},
      {"androidMin", config.versions.androidMin},
  };
  for (const auto& [name, version] : versions) {
    if (!is_version_text(version)) return invalid_value("versions." + std::string(name) + " invalid");
  }
  return {};
}

}  // namespace lumra::core
