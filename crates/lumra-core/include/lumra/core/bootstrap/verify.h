#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/bootstrap/config.h"
#include "lumra/core/crypto/ed25519.h"
#include "lumra/core/result.h"
#include "lumra/core/safety/endpoint.h"

namespace lumra::core {

inline constexpr std::size_t kMaxBootstrapEnvelopeBytes = 65'536;

struct BootstrapError {
  enum class Kind {
    EnvelopeTooLarge,          // argument: the length in bytes
    MalformedEnvelope,         // argument: the reader's message
    UnsupportedSchemaVersion,  // argument: the version
    UnsupportedAlg,            // argument: the alg text
    InvalidPublicKey,          // argument: a key fault text
    InvalidPinnedKey,          // argument: a key fault text
    PinnedKeyMismatch,
    InvalidSignatureEncoding,  // argument: a key fault text
    SignatureVerificationFailed,
    MalformedConfig,           // argument: the reader's message
    EndpointRejected,          // see `endpoint`
    SecurityFloorDowngrade,    // argument: the broken floor rules, joined by ", "
    InvalidConfigValue,        // argument: the range or form fault
  };
  Kind kind;
  std::string argument;
  EndpointRejection endpoint;  // for EndpointRejected only

  // The display text users see, unchanged or behind a caller's prefix.
  [[nodiscard]] std::string message() const;
};

// A configuration whose signature verified and whose values passed every rule.
struct VerifiedBootstrap {
  ClientBootstrapConfig config;
  std::string publicKeyB64url;  // the signer's key, encoded again without padding
  std::string configJson;       // exactly the signed text
  std::string configSha256;     // of configJson, 64 lowercase hexadecimal characters
  bool pinned = false;          // a pinned key was given (and matched)
};

// Base64url texts of a key or signature: Unicode White_Space trimmed, no padding, the
// exact length. The error is a fault text such as "empty" or "expected 32 bytes, got 33".
[[nodiscard]] Result<Ed25519KeyBytes, std::string> decode_b64url_key(std::string_view text);
[[nodiscard]] Result<Ed25519SignatureBytes, std::string> decode_b64url_signature(std::string_view text);

// Checks the envelope step by step, each failure with its own error, in this order: size,
// reading, schema version, algorithm, public key, pinned key (compared in constant time
// before any curve arithmetic), point validity and small order, signature encoding,
// strict Ed25519 over the unescaped configJson bytes, reading of the configuration, and
// validate_client_config. Pure: no I/O and no state.
[[nodiscard]] Result<VerifiedBootstrap, BootstrapError> verify_bootstrap_envelope(
    std::string_view envelope, std::optional<std::string_view> pinned_public_key);

// The security floor (every broken rule reported), then the endpoints (first rejection),
// the limits' ranges and the versions' form.
[[nodiscard]] Result<void, BootstrapError> validate_client_config(const ClientBootstrapConfig& config);

// The written form with the keys config, publicKeyB64url, configJson, configSha256 and
// pinned, in this order.
[[nodiscard]] nlohmann::ordered_json verified_bootstrap_json(const VerifiedBootstrap& verified);
[[nodiscard]] std::string write_verified_bootstrap_json(const VerifiedBootstrap& verified);

}  // namespace lumra::core
