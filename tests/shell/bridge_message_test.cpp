// Reading the requests that pages relay to the bridge: whatever a page sends, the reader
// answers promptly with a request or a refusal, and never builds a value deep enough to
// exhaust the stack when it is written or destroyed.
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::testing_support {
namespace {

using shell::Json;

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string request_with_id(const std::string& id_json) {
  return R"({"id":)" + id_json + R"(,"cmd":"lumra_echo_inline","args":{}})";
}

TEST(BridgeMessage, RefusesMalformedOversizedAndOverlyDeepRequests) {
  const std::string refused[] = {
      "",
      "not json",
      "[1,2]",
      R"({"id":1})",
      R"({"id":1,"cmd":5})",
      R"({"cmd":"lumra_echo_inline"})",
      request_with_id("null"),
      request_with_id("true"),
      request_with_id("{}"),
      request_with_id("[1]"),
      request_with_id('"' + std::string(shell::kMaxBridgeIdLength + 1, 'x') + '"'),
      // Deep enough to overflow the stack of any recursive writer or destructor.
      request_with_id(nested_arrays(200'000)),
      R"({"id":1,"cmd":"lumra_echo_inline","args":)" + nested_arrays(200'000) + "}",
      R"({"id":1,"cmd":"lumra_echo_inline","args":)" +
          nested_arrays(std::size_t{shell::kMaxBridgeNesting}) + "}",
      R"({"id":1,"cmd":"lumra_echo_inline","args":")" +
          std::string(shell::kMaxBridgeMessageBytes, 'a') + "\"}",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(shell::parse_bridge_request(text).has_value()) << text.substr(0, 80);
  }
}

TEST(BridgeMessage, ReadsIdCommandAndArgumentsUpToTheLimits) {
  const std::string deepest_args = nested_arrays(std::size_t{shell::kMaxBridgeNesting} - 1);
  auto request = shell::parse_bridge_request(R"({"id":7,"cmd":"lumra_echo_inline","args":)" +
                                             deepest_args + "}");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->id, Json(7));
  EXPECT_EQ(request->command, "lumra_echo_inline");
  auto payload = shell::take_bridge_payload(*request);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(std::get<Json>(*payload).dump(), deepest_args);

  const std::string longest_id = '"' + std::string(shell::kMaxBridgeIdLength, 'x') + '"';
  EXPECT_TRUE(shell::parse_bridge_request(request_with_id(longest_id)).has_value());

  const std::string padding(
      shell::kMaxBridgeMessageBytes - std::string_view(R"({"id":1,"cmd":"c","args":""})").size(),
      'a');
  EXPECT_TRUE(
      shell::parse_bridge_request(R"({"id":1,"cmd":"c","args":")" + padding + "\"}").has_value());
}

TEST(BridgeMessage, PayloadIsBytesArgumentsOrNothing) {
  struct Case {
    const char* text;
    const char* payload;  // JSON of the arguments, "bytes:" and the bytes, or null when refused
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"c","args":{"title":"T"}})", R"({"title":"T"})"},
      {R"({"id":1,"cmd":"c"})", "null"},
      {R"({"id":1,"cmd":"c","bytes":[0,1,255]})", "bytes:0,1,255"},
      {R"({"id":1,"cmd":"c","bytes":[]})", "bytes:"},
      {R"({"id":1,"cmd":"c","bytes":[256]})", nullptr},
      {R"({"id":1,"cmd":"c","bytes":[-1]})", nullptr},
      {R"({"id":1,"cmd":"c","bytes":[1.5]})", nullptr},
      {R"({"id":1,"cmd":"c","bytes":"AAE="})", nullptr},
  };
  for (const Case& test : cases) {
    auto request = shell::parse_bridge_request(test.text);
    ASSERT_TRUE(request.has_value()) << test.text;
    const auto payload = shell::take_bridge_payload(*request);
    if (test.payload == nullptr) {
      EXPECT_FALSE(payload.has_value()) << test.text;
      continue;
    }
    ASSERT_TRUE(payload.has_value()) << test.text;
    std::string seen;
    if (const auto* bytes = std::get_if<shell::Bytes>(&*payload)) {
      seen = "bytes:";
      for (std::size_t i = 0; i < bytes->size(); ++i)
        seen += (i == 0 ? "" : ",") + std::to_string((*bytes)[i]);
    } else {
      seen = std::get<Json>(*payload).dump();
    }
    EXPECT_EQ(seen, test.payload) << test.text;
  }
}

TEST(BridgeMessage, ReplyCarriesTheIdAndTheAnswer) {
  EXPECT_EQ(shell::bridge_reply_text(Json(3), shell::Answer{true, R"({"a":1})"}),
            R"({"id":3,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(shell::bridge_reply_text(Json("k"), shell::Answer{false, R"("no")"}),
            R"({"id":"k","ok":false,"error":"no"})");
}

}  // namespace
}  // namespace lumra::testing_support
