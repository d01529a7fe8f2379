#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::shell {

// Any page the main window reaches can send these, so their size and nesting are held
// before anything recursive (building, destroying or writing a JSON value) sees them.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1024 * 1024;
inline constexpr int kMaxBridgeNesting = 64;
inline constexpr std::size_t kMaxBridgeIdLength = 64;
inline constexpr std::size_t kMaxDocumentIdLength = 64;

// One relayed request: {"id": number | short text, "cmd": "…", "args": … | "bytes": [0‥255…]}.
struct BridgeRequest {
  Json id;
  std::string command;
  // The whole request; the arguments in it are read only once the call is admitted.
  Json message;
  // The name the relay gave the document that sent the request, so that what the program
  // later sends that document can be told apart from what reaches its successor.
  std::string document;
};

// Null for a request that is too large, too deep, not JSON, or lacks a string `cmd`
// or a well-formed `id`.
[[nodiscard]] std::optional<BridgeRequest> parse_bridge_request(std::string_view text);

// The call's arguments: the `bytes` array as raw bytes, else `args` (null when absent).
// Null when `bytes` holds anything but numbers from 0 to 255.
[[nodiscard]] std::optional<Payload> take_bridge_payload(BridgeRequest& request);

// What the page's relay receives: {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":…}.
[[nodiscard]] std::string bridge_reply_text(const Json& id, const Answer& answer);

}  // namespace lumra::shell
