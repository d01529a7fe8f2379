/*
 * Tests the bootstrap verifier, which takes a JSON envelope (schema version, algorithm, public
 * key, config text and signature) and checks it, then tests how a signed client configuration is
 * parsed and validated. Each envelope is built by the test signer, so only the fields a test
 * changes differ from a genuine one. Many tests compare whole error texts, which pins both the
 * wording and which check runs first. A later test pins the key order of the written verified
 * record.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lumra/core/bootstrap/verify.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/utf8.h"
#include "support/bytes.h"
#include "support/signed_envelope.h"

namespace lumra::core {
namespace {

using nlohmann::ordered_json;
using testing_support::from_hex;
using testing_support::TestSigner;
using testing_support::valid_client_config;

// Reduces a verification to one string, "verified" or the error text, so each case compares
// against a single expected value.
std::string outcome(std::string_view envelope, std::optional<std::string_view> pinned = std::nullopt) {
  const auto verified = verify_bootstrap_envelope(envelope, pinned);
  return verified ? "verified" : verified.error().message();
}

std::string b64url_of_hex(std::string_view hex) { return base64url_encode(from_hex(hex)); }

// Hashes with libsodium directly rather than through the verifier, so the configSha256 check does
// not depend on the code under test.
std::string sha256_hex_reference(std::string_view text) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return testing_support::to_hex(digest);
}

// A JSON string literal of `text` with every character escaped that can be: what was
// signed is the unescaped text, so the verifier must unescape before checking.
std::string fully_escaped_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unit = [](std::string& out, char32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    // Decodes one UTF-8 code point and advances pos past it.
    const char32_t cp = next_code_point(text, pos);
    // Code points above the BMP become a surrogate pair; for U+1F600, cp - 0x10000 = 0xF600, so
    // the high unit is 0xD800 + 0x3D = 0xD83D and the low is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      unit(out, 0xD800 + ((cp - 0x10000) >> 10));
      unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else if (cp == '/') {
      out += "\\/";
    } else {
      unit(out, cp);
    }
  }
  return out + "\"";
}

// Fixture holding two signers, a valid config text and a helper that signs that text into a fresh
// envelope.
class BootstrapVerify : public ::testing::Test {
 protected:
  TestSigner signer{1};
  TestSigner other{2};
  // Tests may replace this text before calling envelope(), which always signs the current value.
  std::string config = valid_client_config().dump();

  [[nodiscard]] ordered_json envelope() const { return testing_support::signed_envelope(signer, config); }
};

TEST_F(BootstrapVerify, AcceptsAGenuineEnvelope) {
  const std::string key = signer.public_key_b64url();
  const auto pinned = verify_bootstrap_envelope(envelope().dump(), key);
  ASSERT_TRUE(pinned) << pinned.error().message();
  // A verified result carries the parsed config, the key, the exact signed text, its SHA-256 hex
  // and whether a pin was checked.
  EXPECT_EQ(pinned->config, parse_client_config(config).value());
  EXPECT_EQ(pinned->publicKeyB64url, key);
  EXPECT_EQ(pinned->configJson, config);
  EXPECT_EQ(pinned->configSha256, sha256_hex_reference(config));
  EXPECT_TRUE(pinned->pinned);

  // Passing no pin still verifies but reports pinned as false.
  const auto unpinned = verify_bootstrap_envelope(envelope().dump(), std::nullopt);
  ASSERT_TRUE(unpinned) << unpinned.error().message();
  EXPECT_FALSE(unpinned->pinned);

  // Any correctly self-signed envelope passes when nothing is pinned.
  EXPECT_EQ(outcome(testing_support::signed_envelope(other, config).dump()), "verified");
}

TEST_F(BootstrapVerify, KeyTextsAreTrimmedOfUnicodeWhiteSpace) {
  ordered_json spaced = envelope();
  // The ideographic space U+3000 and NBSP U+00A0 show that trimming goes beyond ASCII white space,
  // on both the envelope key and the pinned key.
  spaced["publicKey"] = " \n\t\u3000" + signer.public_key_b64url() + "\r\n ";
  const auto verified = verify_bootstrap_envelope(spaced.dump(), "\u00A0" + signer.public_key_b64url() + "\n");
  ASSERT_TRUE(verified) << verified.error().message();
  // The result stores the trimmed key, not the padded text.
  EXPECT_EQ(verified->publicKeyB64url, signer.public_key_b64url());
}

TEST_F(BootstrapVerify, TheSignatureCoversTheUnescapedConfigText) {
  ordered_json with_text = valid_client_config();
  with_text["features"] = {{"caf\u00e9 \U0001F600 \"q\" a/b", true}};
  config = with_text.dump(2);  // line breaks, quotation marks, a slash and non-ASCII text
  // The envelope is assembled by hand because dump() would not escape every character; the
  // signature is over the raw config text, so verification only passes if configJson is unescaped
  // first.
  const std::string text = R"({"schemaVersion":1,"alg":"Ed25519","publicKey":")" + signer.public_key_b64url() +
                           R"(","configJson":)" + fully_escaped_literal(config) + R"(,"signature":")" +
                           signer.sign_b64url(config) + R"("})";
  const auto verified = verify_bootstrap_envelope(text, std::nullopt);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->configJson, config);
  EXPECT_EQ(verified->configSha256, sha256_hex_reference(config));
  // Reads the escaped feature name back through the parsed config, so surrogate pairs and \/
  // decode correctly there as well.
  EXPECT_EQ(verified->config.features.count("caf\u00e9 \U0001F600 \"q\" a/b"), 1u);
}

TEST_F(BootstrapVerify, AcceptsThePositionalEnvelope) {
  const ordered_json object = envelope();
  ordered_json array = ordered_json::array();
  // Builds the array form from the object's values in key order, with no field names.
  for (const auto& [key, value] : object.items()) array.push_back(value);
  EXPECT_EQ(outcome(array.dump()), "verified");
}

TEST_F(BootstrapVerify, SizeLimitCountsTheTextAsGiven) {
  std::string text = envelope().dump();
  // Pads with trailing spaces up to exactly the limit; white space counts toward the size, yet the
  // padded text still verifies.
  text.resize(kMaxBootstrapEnvelopeBytes, ' ');
  EXPECT_EQ(outcome(text), "verified");
  text.push_back(' ');
  // One byte more is refused, and the message reports the raw length, 65537.
  EXPECT_EQ(outcome(text), "bootstrap envelope too large (65537 bytes)");
}

// Each case changes one thing, or two where it shows which check comes first, and expects the text
// of the first check that fails.
TEST_F(BootstrapVerify, EachStepFailsWithItsOwnText) {
  const std::string key = signer.public_key_b64url();
  // Index 4 of the support table is used both as a weak key and as the torsion added below.
  const std::string small_order_key = b64url_of_hex(testing_support::kSmallOrderPointsHex[4]);
  // A prime-order key plus a point of order 8: a valid point that is not of small order,
  // so only the signature check can refuse it.
  Ed25519KeyBytes mixed{};
  const auto torsion = from_hex(testing_support::kSmallOrderPointsHex[4]);
  // Adding a torsion point gives a key that passes the point and small-order checks, leaving only
  // the signature check to refuse it.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), signer.public_key().data(), torsion.data()), 0);
  auto small_r = signer.sign(config);
  const auto small_point = from_hex(testing_support::kSmallOrderPointsHex[2]);
  // Overwrites the first 32 bytes of a real signature, its R part, with a small-order point.
  std::copy(small_point.begin(), small_point.end(), small_r.begin());

  struct Case {
    std::string name;
    std::function<void(ordered_json&)> change;
    std::optional<std::string> pinned;
    std::string expected;
  };
  // Builds a change that sets one field; value is captured by copy so the case table can outlive
  // the call.
  const auto set = [](const char* field, ordered_json value) {
    return [field, value](ordered_json& e) { e[field] = value; };
  };
  const auto keep = [](ordered_json&) {};
  // From the cases: schema and alg come first, with alg compared case-sensitively, then key
  // decoding, then the pin comparison, then point validity and the small-order check, then
  // signature decoding, and finally signature verification. "pin before curve" expects a mismatch
  // rather than a weak-key error, so the pin is compared before the curve checks. "small order
  // before signature" pairs a weak key with an empty signature and still expects the key error.
  // "bad signature over bad JSON" shows that configJson is not parsed before the signature check.
  const Case cases[] = {
      {"schema 2", set("schemaVersion", 2), {}, "unsupported bootstrap schemaVersion: 2"},
      {"schema -1", set("schemaVersion", -1), {},
       "malformed bootstrap envelope: invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {"no signature", [](ordered_json& e) { e.erase("signature"); e.erase("configJson"); }, {},
       "malformed bootstrap envelope: missing field `configJson` at line 1 column " +
           std::to_string(std::string_view(R"({"schemaVersion":1,"alg":"Ed25519","publicKey":""})").size() + key.size())},
      {"alg case", set("alg", "ed25519"), {}, "unsupported bootstrap alg: ed25519"},
      {"key empty", set("publicKey", ""), {}, "invalid publicKey: empty"},
      {"key white space", set("publicKey", " \n\u3000"), {}, "invalid publicKey: empty"},
      {"key padded", set("publicKey", key + "="), {}, "invalid publicKey: base64url padding '=' not allowed"},
      {"key alphabet", set("publicKey", key.substr(0, 5) + "+" + key.substr(6)), {},
       "invalid publicKey: bad base64url: Invalid symbol 43, offset 5."},
      {"key length", set("publicKey", key.substr(0, 41)), {}, "invalid publicKey: bad base64url: Invalid input length: 41"},
      {"key last bits", set("publicKey", key.substr(0, 42) + "B"), {},
       "invalid publicKey: bad base64url: Invalid last symbol 66, offset 42."},
      {"key 33 bytes", set("publicKey", key + "A"), {}, "invalid publicKey: expected 32 bytes, got 33"},
      {"pin empty", keep, "", "invalid pinned public key: empty"},
      {"pin padded", keep, key.substr(0, 42) + "=", "invalid pinned public key: base64url padding '=' not allowed"},
      {"pin 31 bytes", keep, base64url_encode(std::vector<std::uint8_t>(31)),
       "invalid pinned public key: expected 32 bytes, got 31"},
      {"pin other", keep, other.public_key_b64url(), "bootstrap publicKey does not match pinned key"},
      {"pin before curve", set("publicKey", small_order_key), other.public_key_b64url(),
       "bootstrap publicKey does not match pinned key"},
      {"not a point", set("publicKey", b64url_of_hex("02" + std::string(62, '0'))), {},
       "invalid publicKey: not a valid Ed25519 point"},
      {"non-canonical key", set("publicKey", b64url_of_hex("ee" + std::string(60, 'f') + "7f")), {},
       "invalid publicKey: not a valid Ed25519 point"},
      {"small order before signature", [&](ordered_json& e) { e["publicKey"] = small_order_key; e["signature"] = ""; },
       {}, "invalid publicKey: weak (small-order) key"},
      {"signature empty", set("signature", ""), {}, "invalid signature encoding: empty"},
      {"signature padded", set("signature", "AA=="), {}, "invalid signature encoding: base64url padding '=' not allowed"},
      {"signature 63 bytes", set("signature", base64url_encode(std::vector<std::uint8_t>(63))), {},
       "invalid signature encoding: expected 64 bytes, got 63"},
      {"signed by other", set("signature", other.sign_b64url(config)), {}, "Ed25519 signature verification failed"},
      {"text changed", [&](ordered_json& e) { e["configJson"] = config + " "; }, {},
       "Ed25519 signature verification failed"},
      {"S plus L", set("signature", base64url_encode(testing_support::with_s_plus_group_order(signer.sign(config)))),
       {}, "Ed25519 signature verification failed"},
      {"small-order R", set("signature", base64url_encode(small_r)), {}, "Ed25519 signature verification failed"},
      {"mixed-order key", set("publicKey", base64url_encode(mixed)), {}, "Ed25519 signature verification failed"},
      {"bad signature over bad JSON", set("configJson", "not json"), {}, "Ed25519 signature verification failed"},
  };
  // A fresh envelope per case keeps one case's change from leaking into the next.
  for (const Case& c : cases) {
    ordered_json changed = envelope();
    c.change(changed);
    // Converts the owned pin into a view; an empty pin string stays distinct from no pin.
    const std::optional<std::string_view> pinned = c.pinned ? std::optional<std::string_view>(*c.pinned) : std::nullopt;
    EXPECT_EQ(outcome(changed.dump(), pinned), c.expected) << c.name;
  }
}

// Each config here is genuinely signed, so these errors come only from parsing and validating the
// config text after the signature passes.
TEST_F(BootstrapVerify, SignedConfigurationsAreReadThenValidated) {
  ordered_json downgraded = valid_client_config();
  downgraded["securityFloor"]["e2eeRequired"] = false;
  downgraded["securityFloor"]["allowIpEndpoints"] = true;
  downgraded["endpoints"]["chatOrigin"] = "https://127.0.0.1";
  ordered_json with_port = valid_client_config();
  with_port["endpoints"]["chatOrigin"] = with_port["endpoints"]["chatOrigin"].get<std::string>() + ":8443";
  ordered_json no_chunks = valid_client_config();
  no_chunks["limits"]["chunkBytes"] = 0;

  // The downgraded config also has an IP chatOrigin, yet only the floor message appears, so floor
  // checks run before endpoint checks; the duplicated issuedAt shows that repeated fields are
  // refused.
  const std::pair<std::string, std::string> cases[] = {
      {"<html>", "malformed configJson: expected a value at line 1 column 1"},
      {R"({"issuedAt":1,"issuedAt":2})", "malformed configJson: duplicate field `issuedAt` at line 1 column 25"},
      {downgraded.dump(),
       "security floor downgrade rejected: e2eeRequired must be true, allowIpEndpoints must be false"},
      {with_port.dump(), "endpoint chatOrigin rejected: explicit port not allowed"},
      {no_chunks.dump(), "invalid config value: limits.chunkBytes out of range: 0"},
  };
  for (const auto& [signed_config, expected] : cases) {
    EXPECT_EQ(outcome(testing_support::signed_envelope(signer, signed_config).dump()), expected) << signed_config;
  }
}

// Calls validation directly on parsed configs; a case with several changes expects the message of
// the rule checked first.
TEST(BootstrapValidate, RulesInTheirOrder) {
  using Changes = std::vector<std::pair<std::string, ordered_json>>;
  const std::string root(kRootDomain);
  struct Case {
    Changes changes;
    std::string expected;
  };
  // The cases show that every floor violation is listed in one message in a fixed order, while
  // only the first endpoint, limit or version fault is reported. Order is the floor, then the
  // endpoints, then the limits, then the versions. The inclusive ranges are chunkBytes
  // 1..16,777,216, maxLumraBytes 1..68,719,476,736 and boxTtlHours 1..8,784. A version string may
  // be up to 32 characters, including '-' and '+', but not a space, '_', non-ASCII or empty.
  const Case cases[] = {
      {{}, "valid"},
      {{{"/securityFloor/lumraV1Required", false}}, "security floor downgrade rejected: lumraV1Required must be true"},
      {{{"/securityFloor/e2eeRequired", false},
        {"/securityFloor/lumraV1Required", false},
        {"/securityFloor/relayOnlyCalls", false},
        {"/securityFloor/allowIpEndpoints", true}},
       "security floor downgrade rejected: e2eeRequired must be true, lumraV1Required must be true, "
       "relayOnlyCalls must be true, allowIpEndpoints must be false"},
      {{{"/securityFloor/relayOnlyCalls", false}, {"/endpoints/chatOrigin", "http://x"}, {"/limits/chunkBytes", 0}},
       "security floor downgrade rejected: relayOnlyCalls must be true"},
      {{{"/endpoints/wsUrl", "https://chat." + root + "/ws"}, {"/endpoints/downloadOrigin", "x"}},
       "endpoint wsUrl rejected: scheme must be wss://"},
      {{{"/endpoints/downloadOrigin", "https://dl." + root + "/files"}},
       "endpoint downloadOrigin rejected: origin must not contain a path, query or fragment"},
      {{{"/endpoints/chatOrigin", "https://chat." + root + ":443"}, {"/endpoints/wsUrl", "x"}},
       "endpoint chatOrigin rejected: explicit port not allowed"},
      {{{"/endpoints/chatOrigin", "https://CHAT." + root}, {"/limits/chunkBytes", 0}},
       "endpoint chatOrigin rejected: host must be lowercase"},
      {{{"/limits/chunkBytes", 16'777'216}, {"/limits/maxLumraBytes", 68'719'476'736}, {"/limits/boxTtlHours", 8'784}},
       "valid"},
      {{{"/limits/chunkBytes", 1}, {"/limits/maxLumraBytes", 1}, {"/limits/boxTtlHours", 1}}, "valid"},
      {{{"/limits/chunkBytes", 0}, {"/limits/boxTtlHours", 0}}, "invalid config value: limits.chunkBytes out of range: 0"},
      {{{"/limits/chunkBytes", 16'777'217}}, "invalid config value: limits.chunkBytes out of range: 16777217"},
      {{{"/limits/maxLumraBytes", 0}, {"/limits/boxTtlHours", 0}},
       "invalid config value: limits.maxLumraBytes out of range: 0"},
      {{{"/limits/maxLumraBytes", 68'719'476'737}}, "invalid config value: limits.maxLumraBytes out of range: 68719476737"},
      {{{"/limits/boxTtlHours", 8'785}, {"/versions/desktopMin", ""}},
       "invalid config value: limits.boxTtlHours out of range: 8785"},
      {{{"/versions/desktopLatest", "1.2.3-beta+7"}, {"/versions/androidMin", std::string(32, '9')}}, "valid"},
      {{{"/versions/desktopMin", "v 1"}}, "invalid config value: versions.desktopMin invalid"},
      {{{"/versions/desktopMin", "1_0"}}, "invalid config value: versions.desktopMin invalid"},
      {{{"/versions/androidLatest", ""}, {"/versions/androidMin", ""}}, "invalid config value: versions.androidLatest invalid"},
      {{{"/versions/androidMin", std::string(33, '9')}}, "invalid config value: versions.androidMin invalid"},
      {{{"/versions/desktopLatest", "1.0\u00e9"}}, "invalid config value: versions.desktopLatest invalid"},
  };
  for (const Case& c : cases) {
    ordered_json changed = valid_client_config();
    // Each change is a JSON pointer into the valid config, so one case can alter fields in several
    // sections.
    for (const auto& [pointer, value] : c.changes) changed[ordered_json::json_pointer(pointer)] = value;
    const auto config = parse_client_config(changed.dump());
    // Every change must still parse, so these failures come from validation rather than from
    // reading the config.
    ASSERT_TRUE(config) << config.error().text();
    const auto valid = validate_client_config(*config);
    EXPECT_EQ(valid ? "valid" : valid.error().message(), c.expected) << changed.dump();
  }
}

TEST_F(BootstrapVerify, WrittenFormKeepsItsKeyOrder) {
  const auto verified = verify_bootstrap_envelope(envelope().dump(), signer.public_key_b64url());
  ASSERT_TRUE(verified) << verified.error().message();
  const ordered_json written = ordered_json::parse(write_verified_bootstrap_json(*verified));
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  // The written record's keys follow this order exactly, which the ordered parse makes checkable.
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "publicKeyB64url", "configJson", "configSha256", "pinned"}));
  EXPECT_EQ(written["config"], valid_client_config());
  EXPECT_EQ(written["publicKeyB64url"], signer.public_key_b64url());
  EXPECT_EQ(written["configJson"], config);
  EXPECT_EQ(written["configSha256"], sha256_hex_reference(config));
  EXPECT_EQ(written["pinned"], true);
  // The JSON-value form equals the parsed text form.
  EXPECT_EQ(verified_bootstrap_json(*verified), written);
}

}  // namespace
}  // namespace lumra::core
