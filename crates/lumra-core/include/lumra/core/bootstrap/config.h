#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/json/reader.h"

namespace lumra::core {

// The client configuration the service signs, and the envelope that carries it. Fields
// are in declaration order, which is also the order of their positional JSON form and
// of their written form.

struct Endpoints {
  std::string chatOrigin;
  std::string wsUrl;
  std::string downloadOrigin;

  bool operator==(const Endpoints&) const = default;
};

struct Limits {
  std::uint64_t maxLumraBytes = 0;
  std::uint64_t chunkBytes = 0;
  std::uint64_t boxTtlHours = 0;

  bool operator==(const Limits&) const = default;
};

struct Versions {
  std::string desktopLatest;
  std::string desktopMin;
  std::string androidLatest;
  std::string androidMin;

  bool operator==(const Versions&) const = default;
};

struct SecurityFloor {
  bool e2eeRequired = false;
  bool lumraV1Required = false;
  bool relayOnlyCalls = false;
  bool allowIpEndpoints = false;

  bool operator==(const SecurityFloor&) const = default;
};

struct ClientBootstrapConfig {
  Endpoints endpoints;
  Limits limits;
  std::map<std::string, bool> features;  // sorted by key; absent in the JSON means empty
  Versions versions;
  SecurityFloor securityFloor;
  std::optional<std::uint64_t> issuedAt;  // absent or null in the JSON means none

  bool operator==(const ClientBootstrapConfig&) const = default;
};

struct BootstrapEnvelope {
  std::uint64_t schemaVersion = 0;
  std::string alg;
  std::string publicKey;
  std::string configJson;  // the exact signed text, unescaped
  std::string signature;
};

// Readers of the sub-records at the reader's current value.
[[nodiscard]] json::ReadResult<Endpoints> read_endpoints(json::Reader& reader);
[[nodiscard]] json::ReadResult<Limits> read_limits(json::Reader& reader);
[[nodiscard]] json::ReadResult<Versions> read_versions(json::Reader& reader);
[[nodiscard]] json::ReadResult<SecurityFloor> read_security_floor(json::Reader& reader);

// Whole documents, by the strict rules of json::read_document.
[[nodiscard]] json::ReadResult<ClientBootstrapConfig> parse_client_config(std::string_view config_json);
[[nodiscard]] json::ReadResult<BootstrapEnvelope> parse_bootstrap_envelope(std::string_view text);

// The written form: keys in declaration order, features in ascending key order, and
// issuedAt left out when there is none.
[[nodiscard]] nlohmann::ordered_json client_config_json(const ClientBootstrapConfig& config);

}  // namespace lumra::core
