// Reading the requests that pages relay to the bridge: whatever a page sends, the reader
// answers promptly with a request or a refusal, whatever the request's id holds, and never
// builds a value deep enough to exhaust the stack when it is written or destroyed.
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

// The request's arguments as the reader gives them, or "refused: " and the refusal.
std::string payload_of(const std::string& text) {
  const auto payload = shell::parse_bridge_payload(text);
  if (!payload) return "refused: " + payload.error();
  if (const auto* bytes = std::get_if<shell::Bytes>(&*payload)) {
    std::string seen = "bytes:";
    for (std::size_t i = 0; i < bytes->size(); ++i)
      seen += (i == 0 ? "" : ",") + std::to_string((*bytes)[i]);
    return seen;
  }
  return std::get<Json>(*payload).dump();
}

TEST(BridgeMessage, RefusesRequestsWhoseCommandCannotBeRead) {
  const std::string beyond_envelope(shell::kBridgeEnvelopeBytes, 'a');
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"id":1})",
      R"({"id":1,"cmd":5})",
      R"({"id":1,"cmd":["c"]})",
      R"({"id":1,"cmd":{"name":"c"}})",
      R"({"id":"k","cmd":"\ud800"})",
      R"({"id":2,"cmd":"c\udc00"})",
      // Only the first bytes of a request are looked at for its command.
      R"({"id":3,"cmd":")" + beyond_envelope + R"("})",
      R"({"id":4,"args":")" + beyond_envelope + R"(","cmd":"c"})",
      // Deep enough to overflow the stack of any recursive writer or destructor.
      request_with_id(nested_arrays(200'000)),
      // A text no UTF-8 can carry stops the reading before the command.
      R"({"id":"\ud800","cmd":"c"})",
  };
  for (const std::string& text : cases) {
    const auto request = shell::read_bridge_request(text);
    ASSERT_FALSE(request.has_value()) << text.substr(0, 80);
    EXPECT_EQ(request.error(), "invalid bridge message") << text.substr(0, 80);
  }
}

TEST(BridgeMessage, ReadsTheCommandWithoutReadingTheArgumentsOrTheId) {
  struct Case {
    std::string text;
    const char* command;
  };
  const std::string beyond_envelope(shell::kBridgeEnvelopeBytes, 'a');
  const Case cases[] = {
      {R"({"id":7,"cmd":"lumra_echo_inline","args":{}})", "lumra_echo_inline"},
      {R"({"cmd":"plugin:tray|set_icon","id":"k"})", "plugin:tray|set_icon"},
      {R"({"id":1,"args":[1,2,{"cmd":"inner","id":9}],"cmd":"c"})", "c"},
      // The id is the relay's: whatever it holds, or wherever it stands, the command is read.
      {R"({"cmd":"lumra_echo_inline"})", "lumra_echo_inline"},
      {request_with_id("null"), "lumra_echo_inline"},
      {request_with_id("[1]"), "lumra_echo_inline"},
      {request_with_id('"' + std::string(65, 'x') + '"'), "lumra_echo_inline"},
      {R"({"cmd":"c","args":")" + beyond_envelope + R"(","id":1})", "c"},
      {R"({"cmd":"c","id":"\ud800"})", "c"},
      // Arguments that cannot be parsed, or are too large or too deep, are the payload's
      // refusal, once the call is admitted.
      {R"({"id":5,"cmd":"c","args":{"t":"\ud800"}})", "c"},
      {R"({"id":6,"cmd":"c","args":)" + nested_arrays(200'000) + "}", "c"},
      {R"({"id":8,"cmd":"c","args":")" + std::string(shell::kMaxBridgeMessageBytes, 'a') + "\"}",
       "c"},
      {R"({"id":9,"cmd":"c","args":)", "c"},
  };
  for (const Case& test : cases) {
    const auto request = shell::read_bridge_request(test.text);
    ASSERT_TRUE(request.has_value()) << test.text.substr(0, 80);
    EXPECT_EQ(request->command, test.command) << test.text.substr(0, 80);
    EXPECT_EQ(request->text, test.text);
  }
}

TEST(BridgeMessage, RefusesArgumentsThatAreMalformedOversizedOrOverlyDeep) {
  struct Case {
    std::string text;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"c","args":)" + nested_arrays(200'000) + "}",
       "invalid bridge message: nested deeper than 64 levels"},
      {R"({"id":1,"cmd":"c","args":)" + nested_arrays(std::size_t{shell::kMaxBridgeNesting}) + "}",
       "invalid bridge message: nested deeper than 64 levels"},
      {R"({"id":1,"cmd":"c","args":")" + std::string(shell::kMaxBridgeMessageBytes, 'a') + "\"}",
       "invalid bridge message: larger than 1048576 bytes"},
      {R"({"id":1,"cmd":"c","args":{"title":"\ud800"}})",
       "invalid bridge message: a text in it holds a lone UTF-16 surrogate"},
      {R"({"id":1,"cmd":"c","args":{"\udc00":1}})",
       "invalid bridge message: a text in it holds a lone UTF-16 surrogate"},
      {R"({"id":1,"cmd":"c","args":"\ud800\ud800"})",
       "invalid bridge message: a text in it holds a lone UTF-16 surrogate"},
      {R"({"id":1,"cmd":"c","args":)", "invalid bridge message"},
      {R"({"id":1,"cmd":"c","args":{}} trailing)", "invalid bridge message"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(payload_of(test.text), std::string("refused: ") + test.refusal)
        << test.text.substr(0, 80);
  }
  EXPECT_EQ(shell::bridge_size_refusal(shell::kMaxBridgeMessageBytes), std::nullopt);
  EXPECT_EQ(shell::bridge_size_refusal(shell::kMaxBridgeMessageBytes + 1),
            "invalid bridge message: larger than 1048576 bytes");
}

TEST(BridgeMessage, ReadsArgumentsUpToTheLimits) {
  const std::string deepest_args = nested_arrays(std::size_t{shell::kMaxBridgeNesting} - 1);
  EXPECT_EQ(payload_of(R"({"id":7,"cmd":"lumra_echo_inline","args":)" + deepest_args + "}"),
            deepest_args);

  const std::string padding(
      shell::kMaxBridgeMessageBytes - std::string_view(R"({"id":1,"cmd":"c","args":""})").size(),
      'a');
  EXPECT_EQ(payload_of(R"({"id":1,"cmd":"c","args":")" + padding + "\"}"), '"' + padding + '"');
  // A pair of surrogates is one character like any other.
  EXPECT_EQ(payload_of(R"({"id":1,"cmd":"c","args":"\ud83d\ude00"})"), "\"\xF0\x9F\x98\x80\"");
}

TEST(BridgeMessage, PayloadIsBytesArgumentsOrNothing) {
  struct Case {
    const char* text;
    const char* payload;  // JSON of the arguments, "bytes:" and the bytes, or the refusal
  };
  const std::string refused_bytes =
      "refused: invalid bridge message: `bytes` holds something other than numbers from 0 to 255";
  const Case cases[] = {
      {R"({"id":1,"cmd":"c","args":{"title":"T"}})", R"({"title":"T"})"},
      {R"({"id":1,"cmd":"c"})", "null"},
      {R"({"id":1,"cmd":"c","bytes":[0,1,255]})", "bytes:0,1,255"},
      {R"({"id":1,"cmd":"c","bytes":[]})", "bytes:"},
      {R"({"id":1,"cmd":"c","bytes":[256]})", refused_bytes.c_str()},
      {R"({"id":1,"cmd":"c","bytes":[-1]})", refused_bytes.c_str()},
      {R"({"id":1,"cmd":"c","bytes":[1.5]})", refused_bytes.c_str()},
      {R"({"id":1,"cmd":"c","bytes":"AAE="})", refused_bytes.c_str()},
  };
  for (const Case& test : cases) EXPECT_EQ(payload_of(test.text), test.payload) << test.text;
}

TEST(BridgeMessage, ReplyCarriesTheAnswer) {
  EXPECT_EQ(shell::bridge_reply_text(shell::Answer{true, R"({"a":1})"}),
            R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(shell::bridge_reply_text(shell::Answer{false, R"("no")"}),
            R"({"ok":false,"error":"no"})");
}

}  // namespace
}  // namespace lumra::testing_support
