/*
 * Reads the client bootstrap configuration and its signed envelope from JSON text through
 * declarative record schemas, and writes the configuration back out as JSON. Each nested record
 * has a field table, a schema and a reader function. The top-level configuration schema names
 * those readers explicitly, because DefaultReader covers only integers, strings, booleans and
 * containers of them. The parse functions read a whole document and refuse anything after it.
 * client_config_json emits the same keys in the same order as the schemas declare them.
 */
#include "lumra/core/bootstrap/config.h"

#include <nlohmann/json.hpp>

#include "lumra/core/json/record.h"

namespace lumra::core {
namespace {

using json::field;
using json::Presence;

// Every endpoint field is required: an object lacking one fails with "missing field" at its
// closing brace.
constexpr json::Field<Endpoints> kEndpointsFields[] = {
    field<&Endpoints::chatOrigin>("chatOrigin"),
    field<&Endpoints::wsUrl>("wsUrl"),
    field<&Endpoints::downloadOrigin>("downloadOrigin"),
};
constexpr json::RecordSchema<Endpoints> kEndpoints{"Endpoints", kEndpointsFields};

constexpr json::Field<Limits> kLimitsFields[] = {
    field<&Limits::maxLumraBytes>("maxLumraBytes"),
    field<&Limits::chunkBytes>("chunkBytes"),
    field<&Limits::boxTtlHours>("boxTtlHours"),
};
constexpr json::RecordSchema<Limits> kLimits{"Limits", kLimitsFields};

constexpr json::Field<Versions> kVersionsFields[] = {
    field<&Versions::desktopLatest>("desktopLatest"),
    field<&Versions::desktopMin>("desktopMin"),
    field<&Versions::androidLatest>("androidLatest"),
    field<&Versions::androidMin>("androidMin"),
};
constexpr json::RecordSchema<Versions> kVersions{"Versions", kVersionsFields};

constexpr json::Field<SecurityFloor> kSecurityFloorFields[] = {
    field<&SecurityFloor::e2eeRequired>("e2eeRequired"),
    field<&SecurityFloor::lumraV1Required>("lumraV1Required"),
    field<&SecurityFloor::relayOnlyCalls>("relayOnlyCalls"),
    field<&SecurityFloor::allowIpEndpoints>("allowIpEndpoints"),
};
constexpr json::RecordSchema<SecurityFloor> kSecurityFloor{"SecurityFloor", kSecurityFloorFields};

// Nested records take their readers by name, while features uses the default reader of its member
// type. An absent optional field keeps the value the record was built with.
constexpr json::Field<ClientBootstrapConfig> kConfigFields[] = {
    field<&ClientBootstrapConfig::endpoints, read_endpoints>("endpoints"),
    field<&ClientBootstrapConfig::limits, read_limits>("limits"),
    field<&ClientBootstrapConfig::features>("features", Presence::Optional),
    field<&ClientBootstrapConfig::versions, read_versions>("versions"),
    field<&ClientBootstrapConfig::securityFloor, read_security_floor>("securityFloor"),
    field<&ClientBootstrapConfig::issuedAt>("issuedAt", Presence::Optional),
};
constexpr json::RecordSchema<ClientBootstrapConfig> kConfig{"ClientBootstrapConfig", kConfigFields};

// The declaration order is also the positional order: a JSON array of exactly these five values,
// in this order, reads as an envelope.
constexpr json::Field<BootstrapEnvelope> kEnvelopeFields[] = {
    field<&BootstrapEnvelope::schemaVersion>("schemaVersion"),
    field<&BootstrapEnvelope::alg>("alg"),
    field<&BootstrapEnvelope::publicKey>("publicKey"),
    field<&BootstrapEnvelope::configJson>("configJson"),
    field<&BootstrapEnvelope::signature>("signature"),
};
constexpr json::RecordSchema<BootstrapEnvelope> kEnvelope{"BootstrapEnvelope", kEnvelopeFields};

}  // namespace

// These read one record at the reader's current place and leave what follows unread, so they can
// serve as field readers inside the configuration.
json::ReadResult<Endpoints> read_endpoints(json::Reader& reader) { return json::read_record(reader, kEndpoints); }

json::ReadResult<Limits> read_limits(json::Reader& reader) { return json::read_record(reader, kLimits); }

json::ReadResult<Versions> read_versions(json::Reader& reader) { return json::read_record(reader, kVersions); }

json::ReadResult<SecurityFloor> read_security_floor(json::Reader& reader) {
  return json::read_record(reader, kSecurityFloor);
}

// The text must hold exactly one configuration, as an object or a positional array. Anything after
// it but white space fails with "trailing characters".
json::ReadResult<ClientBootstrapConfig> parse_client_config(std::string_view config_json) {
  return json::read_document(config_json, kConfig);
}

json::ReadResult<BootstrapEnvelope> parse_bootstrap_envelope(std::string_view text) {
  return json::read_document(text, kEnvelope);
}

nlohmann::ordered_json client_config_json(const ClientBootstrapConfig& config) {
  // Starting from an explicit object makes an empty features collection come out as {} rather than
  // null.
  nlohmann::ordered_json features = nlohmann::ordered_json::object();
  for (const auto& [key, enabled] : config.features) features[key] = enabled;

  // ordered_json keeps keys in insertion order, so the output lists fields in the schemas'
  // declaration order.
  nlohmann::ordered_json out = {
      {"endpoints",
       {{"chatOrigin", config.endpoints.chatOrigin},
        {"wsUrl", config.endpoints.wsUrl},
        {"downloadOrigin", config.endpoints.downloadOrigin}}},
      {"limits",
       {{"maxLumraBytes", config.limits.maxLumraBytes},
        {"chunkBytes", config.limits.chunkBytes},
        {"boxTtlHours", config.limits.boxTtlHours}}},
      {"features", std::move(features)},
      {"versions",
       {{"desktopLatest", config.versions.desktopLatest},
        {"desktopMin", config.versions.desktopMin},
        {"androidLatest", config.versions.androidLatest},
        {"androidMin", config.versions.androidMin}}},
      {"securityFloor",
       {{"e2eeRequired", config.securityFloor.e2eeRequired},
        {"lumraV1Required", config.securityFloor.lumraV1Required},
        {"relayOnlyCalls", config.securityFloor.relayOnlyCalls},
        {"allowIpEndpoints", config.securityFloor.allowIpEndpoints}}},
  };
  // An unset issuedAt leaves the key out entirely. Reading the output back then keeps the record's
  // default, since the field is optional.
  if (config.issuedAt) out["issuedAt"] = *config.issuedAt;
  return out;
}

}  // namespace lumra::core
