/*
 * Turns bootstrap envelope text into a VerifiedBootstrap. The checks run in a set order: the size
 * cap, parsing, schemaVersion 1 and alg "Ed25519", the signer key (held against an optional pin,
 * then curve checks), the signature over configJson, and only then parsing and validating the
 * config. Every failure becomes a BootstrapError whose Kind selects its wording in
 * BootstrapError::message. The result keeps the exact signed configJson text next to its SHA-256
 * hex and the re-encoded key. verified_bootstrap_json and write_verified_bootstrap_json turn that
 * result back into JSON.
 */
#include "lumra/core/bootstrap/verify.h"

#include <nlohmann/json.hpp>

#include <span>
#include <utility>

#include "lumra/core/crypto/constant_time.h"
#include "lumra/core/crypto/sha256.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/byte_view.h"
#include "lumra/core/text/utf8.h"

namespace lumra::core {
namespace {

using Kind = BootstrapError::Kind;

// The argument defaults to empty for kinds whose message carries no detail.
unexpected<BootstrapError> fail(Kind kind, std::string argument = {}) {
  return unexpected(BootstrapError{kind, std::move(argument), {}});
}

// Decodes unpadded base64url into exactly N bytes and reports the first problem as a short string.
// For N = 32, 43 characters decode to 32 bytes, while 44 decode to 33 and fail with "expected 32
// bytes, got 33".
template <std::size_t N>
Result<std::array<std::uint8_t, N>, std::string> decode_b64url_exact(std::string_view text) {
  // Trimming walks code points, which needs valid UTF-8; any other text holds a byte
  // outside the alphabet, which the decoder names.
  const std::string_view trimmed = is_valid_utf8(text) ? trim_white_space(text) : text;
  // Tested after trimming, so text made only of white space is reported as "empty".
  if (trimmed.empty()) return unexpected(std::string("empty"));
  // A '=' anywhere is refused, not just at the end.
  if (trimmed.find('=') != std::string_view::npos) return unexpected(std::string("base64url padding '=' not allowed"));
  auto decoded = base64url_decode(trimmed);
  if (!decoded) return unexpected("bad base64url: " + decoded.error().message());
  if (decoded->size() != N) {
    return unexpected("expected " + std::to_string(N) + " bytes, got " + std::to_string(decoded->size()));
  }
  std::array<std::uint8_t, N> bytes{};
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

// The signer's key: decoded, held against the pin before any curve arithmetic touches it,
// then a point of more than small order.
Result<Ed25519KeyBytes, BootstrapError> signer_key(std::string_view public_key,
                                                   std::optional<std::string_view> pinned_public_key) {
  auto key = decode_b64url_key(public_key);
  if (!key) return fail(Kind::InvalidPublicKey, std::move(key.error()));
  if (pinned_public_key) {
    auto pinned = decode_b64url_key(*pinned_public_key);
    if (!pinned) return fail(Kind::InvalidPinnedKey, std::move(pinned.error()));
    // A mismatch carries no argument, so the message echoes neither key.
    if (!constant_time_equal(*key, *pinned)) return fail(Kind::PinnedKeyMismatch);
  }
  // Both curve checks run only after the pin comparison, and only on a key that decoded to the
  // full length.
  if (!is_ed25519_point(*key)) return fail(Kind::InvalidPublicKey, "not a valid Ed25519 point");
  if (has_small_order(*key)) return fail(Kind::InvalidPublicKey, "weak (small-order) key");
  return *key;
}

}  // namespace

// Maps each Kind to an operator-facing sentence. Kinds without detail ignore argument, and
// EndpointRejected reads endpoint.field and endpoint.reason instead. The final empty return is
// reached only for a value outside the listed enumerators.
std::string BootstrapError::message() const {
  switch (kind) {
    case Kind::EnvelopeTooLarge: return "bootstrap envelope too large (" + argument + " bytes)";
    case Kind::MalformedEnvelope: return "malformed bootstrap envelope: " + argument;
    case Kind::UnsupportedSchemaVersion: return "unsupported bootstrap schemaVersion: " + argument;
    case Kind::UnsupportedAlg: return "unsupported bootstrap alg: " + argument;
    case Kind::InvalidPublicKey: return "invalid publicKey: " + argument;
    case Kind::InvalidPinnedKey: return "invalid pinned public key: " + argument;
    case Kind::PinnedKeyMismatch: return "bootstrap publicKey does not match pinned key";
    case Kind::InvalidSignatureEncoding: return "invalid signature encoding: " + argument;
    case Kind::SignatureVerificationFailed: return "Ed25519 signature verification failed";
    case Kind::MalformedConfig: return "malformed configJson: " + argument;
    case Kind::EndpointRejected: return "endpoint " + endpoint.field + " rejected: " + endpoint.reason;
    case Kind::SecurityFloorDowngrade: return "security floor downgrade rejected: " + argument;
    case Kind::InvalidConfigValue: return "invalid config value: " + argument;
  }
  return {};
}

Result<Ed25519KeyBytes, std::string> decode_b64url_key(std::string_view text) {
  return decode_b64url_exact<kEd25519KeyBytes>(text);
}

Result<Ed25519SignatureBytes, std::string> decode_b64url_signature(std::string_view text) {
  return decode_b64url_exact<kEd25519SignatureBytes>(text);
}

Result<VerifiedBootstrap, BootstrapError> verify_bootstrap_envelope(std::string_view text,
                                                                    std::optional<std::string_view> pinned_public_key) {
  // Checked before any parsing, so oversized text is never parsed; the argument is its byte count.
  if (text.size() > kMaxBootstrapEnvelopeBytes) return fail(Kind::EnvelopeTooLarge, std::to_string(text.size()));
  auto envelope = parse_bootstrap_envelope(text);
  if (!envelope) return fail(Kind::MalformedEnvelope, envelope.error().text());
  if (envelope->schemaVersion != 1) {
    return fail(Kind::UnsupportedSchemaVersion, std::to_string(envelope->schemaVersion));
  }
  if (envelope->alg != "Ed25519") return fail(Kind::UnsupportedAlg, envelope->alg);

  auto key = signer_key(envelope->publicKey, pinned_public_key);
  // Key errors are already BootstrapErrors with their own kinds and pass through unchanged.
  if (!key) return unexpected(std::move(key.error()));
  auto signature = decode_b64url_signature(envelope->signature);
  if (!signature) return fail(Kind::InvalidSignatureEncoding, std::move(signature.error()));
  // The signature is checked over the bytes of the configJson string value itself, not over a
  // re-serialised form of the config.
  if (!verify_ed25519_strict(*key, bytes_of(envelope->configJson), *signature)) {
    return fail(Kind::SignatureVerificationFailed);
  }

  // Only a configuration whose signature verified is read at all.
  auto config = parse_client_config(envelope->configJson);
  if (!config) return fail(Kind::MalformedConfig, config.error().text());
  // Floor, endpoint and value errors from validate_client_config pass through with their kinds
  // unchanged.
  if (auto valid = validate_client_config(*config); !valid) return unexpected(std::move(valid.error()));

  VerifiedBootstrap verified;
  verified.config = std::move(*config);
  // Re-encoded from the decoded bytes, so any white space trimmed from the envelope's publicKey is
  // not kept.
  verified.publicKeyB64url = base64url_encode(*key);
  // Hashed before configJson is moved out on the next line; swapping the two lines would hash a
  // moved-from string.
  verified.configSha256 = sha256_hex(std::string_view(envelope->configJson));
  verified.configJson = std::move(envelope->configJson);
  // Records only that a pin was supplied. When one was, it matched, since a mismatch returned
  // earlier.
  verified.pinned = pinned_public_key.has_value();
  return verified;
}

// ordered_json keeps the keys in the order they are written here.
nlohmann::ordered_json verified_bootstrap_json(const VerifiedBootstrap& verified) {
  return {
      {"config", client_config_json(verified.config)},
      {"publicKeyB64url", verified.publicKeyB64url},
      {"configJson", verified.configJson},
      {"configSha256", verified.configSha256},
      {"pinned", verified.pinned},
  };
}

// Compact output with no indentation; ensure_ascii is false, so non-ASCII text stays as UTF-8
// bytes.
std::string write_verified_bootstrap_json(const VerifiedBootstrap& verified) {
  // Verified texts are valid UTF-8 by the reader's rules; `replace` keeps a hand-built
  // value from making the writer throw.
  return verified_bootstrap_json(verified).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lumra::core
