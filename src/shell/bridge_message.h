#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::shell {

// Any page the main window reaches can send these, so their size and nesting are held
// before anything recursive (building, destroying or writing a JSON value) sees them.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1024 * 1024;
inline constexpr int kMaxBridgeNesting = 64;
inline constexpr std::size_t kMaxBridgeIdLength = 64;
inline constexpr std::size_t kMaxDocumentIdLength = 64;
// A request's id and command are looked for in its first bytes alone, so that telling
// who calls what costs the same for a request of a megabyte as for one of a few bytes.
inline constexpr std::size_t kBridgeEnvelopeBytes = 1024;

// The text a request is refused with when it cannot be read at all.
inline constexpr std::string_view kInvalidBridgeMessageText = "invalid bridge message";

// One relayed request, {"id": number | short text, "cmd": "…", "args": … | "bytes": [0‥255…]},
// read as far as its id and command.
struct BridgeRequest {
  Json id;
  std::string command;
  // The whole request; its arguments are parsed only once the call is admitted.
  std::string text;
  // The name the relay gave the document that sent the request, so that what the program
  // later sends that document can be told apart from what reaches its successor.
  std::string document;
};

// Why a request is refused before its arguments are read, and the id to answer it with:
// null when the id itself could not be read.
struct BridgeRefusal {
  Json id;
  std::string text;
};

// The request's id and command, read from its first kBridgeEnvelopeBytes bytes: a JSON
// object whose top-level members `id` (a number or a text of at most kMaxBridgeIdLength
// bytes) and `cmd` (a text) are both found there, in any order. Nothing else is read.
[[nodiscard]] Result<BridgeRequest, BridgeRefusal> read_bridge_request(std::string text);

// The refusal of a request larger than kMaxBridgeMessageBytes, none for any other.
[[nodiscard]] std::optional<std::string> bridge_size_refusal(std::size_t bytes);

// The call's arguments from the whole request: the `bytes` array as raw bytes, else
// `args` (null when absent). Refused, with the text to answer, when the request is too
// large, too deep or no JSON (a lone UTF-16 surrogate is named as the reason), or when
// `bytes` holds anything but numbers from 0 to 255.
[[nodiscard]] Result<Payload, std::string> parse_bridge_payload(std::string_view text);

// What the page's relay receives: {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":…}.
[[nodiscard]] std::string bridge_reply_text(const Json& id, const Answer& answer);

}  // namespace lumra::shell
