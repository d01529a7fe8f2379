#include "shell/bridge_message.h"

#include <optional>
#include <utility>

namespace lumra::shell {
namespace {

// Takes the top-level `cmd` of an object as the parser meets it, builds no other value
// and stops as soon as it has it. Whatever it could not read stays empty.
class EnvelopeReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<Json> command;

  bool null() override { return take(Json()); }
  bool boolean(bool value) override { return take(Json(value)); }
  bool number_integer(number_integer_t value) override { return take(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return take(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return take(Json(value)); }
  bool string(string_t& value) override { return take(Json(std::move(value))); }
  bool binary(binary_t&) override { return take(Json()); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) is_command_ = name == "cmd";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value of a top-level member.
  bool take(Json value) {
    if (depth_ == 1) remember(std::move(value));
    return !command;
  }
  // A `cmd` that is itself an object or a list is no command.
  bool open() {
    if (depth_ == 1) remember(Json(Json::value_t::discarded));
    ++depth_;
    return !command;
  }
  bool close() {
    --depth_;
    return depth_ > 0;
  }
  void remember(Json value) {
    if (is_command_) command = std::move(value);
    is_command_ = false;
  }

  int depth_ = 0;
  bool is_command_ = false;
};

// nlohmann's parser itself is iterative; it is the value it builds that recurses when
// destroyed or written. Values below the limit are dropped as they are read and the
// whole request is refused, so no deep value is ever built.
Result<Json, std::string> parse_within_nesting_limit(std::string_view text) {
  bool too_deep = false;
  Json parsed;
  try {
    parsed = Json::parse(text, [&too_deep](int depth, Json::parse_event_t, Json&) {
      if (depth >= kMaxBridgeNesting) too_deep = true;
      return !too_deep;
    });
  } catch (const Json::exception& error) {
    // JSON text escapes UTF-16 code units, and a page's strings may hold halves of pairs
    // that no UTF-8 text can carry.
    if (std::string_view(error.what()).find("surrogate") != std::string_view::npos) {
      return unexpected(std::string(kInvalidBridgeMessageText) +
                        ": a text in it holds a lone UTF-16 surrogate");
    }
    return unexpected(std::string(kInvalidBridgeMessageText));
  }
  if (too_deep) {
    return unexpected(std::string(kInvalidBridgeMessageText) + ": nested deeper than " +
                      std::to_string(kMaxBridgeNesting) + " levels");
  }
  return parsed;
}

}  // namespace

Result<BridgeRequest, std::string> read_bridge_request(std::string text) {
  EnvelopeReader envelope;
  const std::string_view start = std::string_view(text).substr(0, kBridgeEnvelopeBytes);
  (void)Json::sax_parse(start, &envelope);
  if (!envelope.command || !envelope.command->is_string()) {
    return unexpected(std::string(kInvalidBridgeMessageText));
  }
  std::string command = envelope.command->get<std::string>();
  return BridgeRequest{std::move(command), std::move(text), {}};
}

std::optional<std::string> bridge_size_refusal(std::size_t bytes) {
  if (bytes <= kMaxBridgeMessageBytes) return std::nullopt;
  return std::string(kInvalidBridgeMessageText) + ": larger than " +
         std::to_string(kMaxBridgeMessageBytes) + " bytes";
}

Result<Payload, std::string> parse_bridge_payload(std::string_view text) {
  if (auto refusal = bridge_size_refusal(text.size())) return unexpected(std::move(*refusal));
  auto parsed = parse_within_nesting_limit(text);
  if (!parsed) return unexpected(std::move(parsed.error()));
  Json& message = *parsed;
  if (!message.is_object()) return unexpected(std::string(kInvalidBridgeMessageText));
  if (const auto bytes = message.find("bytes"); bytes != message.end()) {
    const std::string refusal = std::string(kInvalidBridgeMessageText) +
                                ": `bytes` holds something other than numbers from 0 to 255";
    if (!bytes->is_array()) return unexpected(refusal);
    Bytes raw;
    raw.reserve(bytes->size());
    for (const Json& byte : *bytes) {
      if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) return unexpected(refusal);
      raw.push_back(byte.get<std::uint8_t>());
    }
    return Payload(std::move(raw));
  }
  const auto args = message.find("args");
  return Payload(args == message.end() ? Json() : std::move(*args));
}

std::string bridge_reply_text(const Answer& answer) {
  return std::string("{\"ok\":") + (answer.ok ? "true" : "false") +
         (answer.ok ? ",\"value\":" : ",\"error\":") + answer.json + "}";
}

}  // namespace lumra::shell
