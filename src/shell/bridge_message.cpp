#include "shell/bridge_message.h"

#include <utility>

namespace lumra::shell {
namespace {

bool is_acceptable_id(const Json& id) {
  if (id.is_number()) return true;
  return id.is_string() && id.get_ref<const std::string&>().size() <= kMaxBridgeIdLength;
}

// nlohmann's parser itself is iterative; it is the value it builds that recurses when
// destroyed or written. Values below the limit are dropped as they are read and the
// whole request is refused, so no deep value is ever built.
Json parse_within_nesting_limit(std::string_view text) {
  bool too_deep = false;
  Json parsed = Json::parse(
      text,
      [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth >= kMaxBridgeNesting) too_deep = true;
        return !too_deep;
      },
      false);
  return too_deep ? Json(Json::value_t::discarded) : parsed;
}

}  // namespace

std::optional<BridgeRequest> parse_bridge_request(std::string_view text) {
  if (text.size() > kMaxBridgeMessageBytes) return std::nullopt;
  Json message = parse_within_nesting_limit(text);
  if (!message.is_object()) return std::nullopt;
  const auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) return std::nullopt;
  Json id = message.value("id", Json());
  if (!is_acceptable_id(id)) return std::nullopt;
  std::string command_name = command->get<std::string>();
  return BridgeRequest{std::move(id), std::move(command_name), std::move(message), {}};
}

std::optional<Payload> take_bridge_payload(BridgeRequest& request) {
  Json& message = request.message;
  if (const auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_array()) return std::nullopt;
    Bytes raw;
    raw.reserve(bytes->size());
    for (const Json& byte : *bytes) {
      if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) return std::nullopt;
      raw.push_back(byte.get<std::uint8_t>());
    }
    return Payload(std::move(raw));
  }
  const auto args = message.find("args");
  return Payload(args == message.end() ? Json() : std::move(*args));
}

std::string bridge_reply_text(const Json& id, const Answer& answer) {
  return "{\"id\":" + id.dump() + ",\"ok\":" + (answer.ok ? "true" : "false") +
         (answer.ok ? ",\"value\":" : ",\"error\":") + answer.json + "}";
}

}  // namespace lumra::shell
