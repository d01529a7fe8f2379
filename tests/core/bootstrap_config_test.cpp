/*
 * Checks parse_client_config and parse_bootstrap_envelope against exact reader error texts, and
 * client_config_json for round trips. config_error turns a parse into "accepted" or its error
 * text. parsed records a failure but returns a default config, so later expectations still run.
 * Cases cover object and positional array forms, defaults, duplicates, unknown keys and trailing
 * input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lumra/core/bootstrap/config.h"
#include "support/signed_envelope.h"

namespace lumra::core {
namespace {

using nlohmann::ordered_json;
using testing_support::valid_client_config;

// No expected error text is "accepted", so input that parses shows up as a clear mismatch.
std::string config_error(std::string_view text) {
  const auto config = parse_client_config(text);
  return config ? "accepted" : config.error().text();
}

ClientBootstrapConfig parsed(const ordered_json& config) {
  const std::string text = config.dump();
  auto result = parse_client_config(text);
  EXPECT_TRUE(result) << result.error().text();
  return result.value_or(ClientBootstrapConfig{});
}

TEST(BootstrapConfig, ReaderErrorTexts) {
  const std::string valid = valid_client_config().dump();
  struct Case {
    std::string input;
    std::string expected;
  };
  // Columns are 1-based positions where the reader stopped. In {"limits":{"maxLumraBytes":1}},
  // column 29 is the inner closing brace, where the record's first missing field, chunkBytes, is
  // found; an error inside a record wins over the absent endpoints. A duplicate is reported just
  // after the repeated key: column 28 is the colon after the second "issuedAt".
  const Case cases[] = {
      {"{}", "missing field `endpoints` at line 1 column 2"},
      {R"({"limits":{"maxLumraBytes":1}})", "missing field `chunkBytes` at line 1 column 29"},
      {R"({"limits":{"chunkBytes":1.0}})", "invalid type: floating point `1.0`, expected u64 at line 1 column 27"},
      {R"({"limits":{"chunkBytes":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"limits":{"chunkBytes":"1"}})", "invalid type: string \"1\", expected u64 at line 1 column 27"},
      {R"({"securityFloor":{"e2eeRequired":"true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 39"},
      {R"({"issuedAt":null,"issuedAt":null})", "duplicate field `issuedAt` at line 1 column 28"},
      {R"({"features":{},"features":{}})", "duplicate field `features` at line 1 column 26"},
      {R"({"issuedAt":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 14"},
      {R"({"endpoints":"x"})", "invalid type: string \"x\", expected struct Endpoints at line 1 column 16"},
      {R"({"versions":null})", "invalid type: null, expected struct Versions at line 1 column 16"},
      {R"({"limits":[]})", "invalid length 0, expected struct Limits with 3 elements at line 1 column 12"},
      {R"({"securityFloor":[true,true,true]})",
       "invalid length 3, expected struct SecurityFloor with 4 elements at line 1 column 33"},
      {R"({"features":[]})", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"features":{"a":"yes"}})", "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {R"({"x":{"y":[1,{"z":tru}]}})", "invalid literal at line 1 column 22"},
      {"5", "invalid type: integer `5`, expected struct ClientBootstrapConfig at line 1 column 1"},
      {"[]", "invalid length 0, expected struct ClientBootstrapConfig with 6 elements at line 1 column 2"},
      {valid + " {}", "trailing characters at line 1 column " + std::to_string(valid.size() + 2)},
      {valid + valid, "trailing characters at line 1 column " + std::to_string(valid.size() + 1)},
  };
  // Each failure is tagged with its input.
  for (const Case& c : cases) {
    EXPECT_EQ(config_error(c.input), c.expected) << c.input;
  }
}

TEST(BootstrapConfig, ReadsEveryFieldAndWritesThemBackInDeclarationOrder) {
  const ordered_json valid = valid_client_config();
  const ClientBootstrapConfig config = parsed(valid);
  EXPECT_EQ(config.endpoints.wsUrl, valid["endpoints"]["wsUrl"]);
  EXPECT_EQ(config.limits.chunkBytes, 1'048'576u);
  EXPECT_EQ(config.features, (std::map<std::string, bool>{{"calls", true}}));
  EXPECT_EQ(config.versions.androidMin, "1.0.0");
  EXPECT_TRUE(config.securityFloor.relayOnlyCalls);
  EXPECT_EQ(config.issuedAt, std::optional<std::uint64_t>(1'700'000'000));
  // Writing the parsed config back reproduces the input text exactly, so keys come out in
  // declaration order and nothing is added.
  EXPECT_EQ(client_config_json(config).dump(), valid.dump());

  // issuedAt is left unset and so is omitted from the output, while empty features still write {}.
  ClientBootstrapConfig minimal;
  minimal.endpoints = {"https://a.example", "wss://b.example", "https://c.example"};
  minimal.limits = {1, 2, 3};
  minimal.versions = {"1", "2", "3", "4"};
  minimal.securityFloor = {true, false, true, false};
  EXPECT_EQ(client_config_json(minimal).dump(),
            R"({"endpoints":{"chatOrigin":"https://a.example","wsUrl":"wss://b.example",)"
            R"("downloadOrigin":"https://c.example"},"limits":{"maxLumraBytes":1,"chunkBytes":2,"boxTtlHours":3},)"
            R"("features":{},"versions":{"desktopLatest":"1","desktopMin":"2","androidLatest":"3","androidMin":"4"},)"
            R"("securityFloor":{"e2eeRequired":true,"lumraV1Required":false,"relayOnlyCalls":true,)"
            R"("allowIpEndpoints":false}})");
}

// Absent and null issuedAt both read as nullopt, but zero is kept distinct and written back.
TEST(BootstrapConfig, FeaturesAndIssueTimeDefaults) {
  ordered_json without = valid_client_config();
  without.erase("features");
  without.erase("issuedAt");
  const ClientBootstrapConfig defaults = parsed(without);
  EXPECT_TRUE(defaults.features.empty());
  EXPECT_EQ(defaults.issuedAt, std::nullopt);
  EXPECT_FALSE(client_config_json(defaults).contains("issuedAt"));

  ordered_json null_time = valid_client_config();
  null_time["issuedAt"] = nullptr;
  EXPECT_EQ(parsed(null_time).issuedAt, std::nullopt);

  ordered_json zero_time = valid_client_config();
  zero_time["issuedAt"] = 0;
  const ClientBootstrapConfig zero = parsed(zero_time);
  EXPECT_EQ(zero.issuedAt, std::optional<std::uint64_t>(0));
  EXPECT_EQ(client_config_json(zero)["issuedAt"], 0);
}

// Repeated keys inside the features map are accepted and the last wins, unlike repeated struct
// fields, which are refused above.
TEST(BootstrapConfig, FeaturesAreSortedAndTheLastDuplicateWins) {
  std::string text = valid_client_config().dump();
  const std::string features = R"("features":{"calls":true})";
  text.replace(text.find(features), features.size(), R"("features":{"b":true,"a":false,"a":true})");
  const auto config = parse_client_config(text);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->features, (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  EXPECT_EQ(client_config_json(*config)["features"].dump(), R"({"a":true,"b":true})");
}

// Extra values of every JSON type, nested or not, at the top level and in each record are skipped
// without changing the result.
TEST(BootstrapConfig, UnknownKeysAtEveryLevelAreSkipped) {
  ordered_json config = valid_client_config();
  const ordered_json any = {{"deep", {1, -2.5, "x", nullptr, true, ordered_json::object()}}};
  config["extra"] = any;
  for (const char* record : {"endpoints", "limits", "versions", "securityFloor"}) config[record]["extra"] = any;
  EXPECT_EQ(parsed(config), parsed(valid_client_config()));
}

// The array form takes its fields in declaration order with issuedAt optional at the end, so five
// or six elements parse. Four or seven are refused at the closing bracket, whose column equals the
// dump's length.
TEST(BootstrapConfig, PositionalForms) {
  const ordered_json valid = valid_client_config();
  ordered_json five = ordered_json::array();
  for (const char* key : {"endpoints", "limits", "features", "versions", "securityFloor"}) five.push_back(valid[key]);
  const ClientBootstrapConfig from_five = parsed(five);
  EXPECT_EQ(from_five.issuedAt, std::nullopt);
  EXPECT_EQ(from_five.versions, parsed(valid).versions);

  ordered_json six = five;
  six.push_back(valid["issuedAt"]);
  EXPECT_EQ(parsed(six), parsed(valid));

  ordered_json four = five;
  four.erase(four.size() - 1);
  EXPECT_EQ(config_error(four.dump()),
            "invalid length 4, expected struct ClientBootstrapConfig with 6 elements at line 1 column " +
                std::to_string(four.dump().size()));
  ordered_json seven = six;
  seven.push_back(1);
  EXPECT_EQ(config_error(seven.dump()),
            "invalid length 7, expected struct ClientBootstrapConfig with 6 elements at line 1 column " +
                std::to_string(seven.dump().size()));
}

TEST(BootstrapEnvelope, ObjectAndArrayForms) {
  const auto envelope = parse_bootstrap_envelope(R"({"schemaVersion":1,"alg":"a","publicKey":"k",)"
                                                 R"("configJson":"{\"x\":\"\\u00e9\"}","signature":"s"})");
  ASSERT_TRUE(envelope) << envelope.error().text();
  EXPECT_EQ(envelope->configJson, R"({"x":"\u00e9"})");

  const auto array = parse_bootstrap_envelope(R"([1,"a","k","c","s"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->signature, "s");

  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // As for the config, a trailing error points at the first non-space character after the
  // document: column 21 is the second "[" and column 20 is the "x".
  const Case cases[] = {
      {R"({"schemaVersion":1,"alg":"a","publicKey":"k"})", "missing field `configJson` at line 1 column 45"},
      {R"([1,"a","k","c"])", "invalid length 4, expected struct BootstrapEnvelope with 5 elements at line 1 column 15"},
      {R"([1,"a","k","c","s"] [])", "trailing characters at line 1 column 21"},
      {R"([1,"a","k","c","s"]x)", "trailing characters at line 1 column 20"},
  };
  for (const Case& c : cases) {
    const auto result = parse_bootstrap_envelope(c.input);
    EXPECT_EQ(result ? "accepted" : result.error().text(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace lumra::core
