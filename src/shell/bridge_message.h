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
inline constexpr std::size_t kMaxDocumentIdLength = 64;
// What a page may have on its way to the program at once, in bytes of its requests: each
// is read on the main loop as it arrives, so this is what the loop may have to pass
// without a turn.
inline constexpr std::size_t kMaxWaitingBridgeBytes = 8 * kMaxBridgeMessageBytes;
// A request's command is looked for in its first bytes alone, so that telling what is
// called costs the same for a request of a megabyte as for one of a few bytes.
inline constexpr std::size_t kBridgeEnvelopeBytes = 1024;

// The text a request is refused with when it cannot be read at all.
inline constexpr std::string_view kInvalidBridgeMessageText = "invalid bridge message";

// One relayed request, {"id": …, "cmd": "…", "args": … | "bytes": [0‥255…]}, read as far as
// its command. Its id is the relay's to keep: the page gets it back with the answer as it
// sent it, whatever it holds.
struct BridgeRequest {
  std::string command;
  // The whole request; its arguments are parsed only once the call is admitted.
  std::string text;
  // The name the relay gave the document that sent the request, so that what the program
  // later sends that document can be told apart from what reaches its successor.
  std::string document;
};

// The request's command, read from its first kBridgeEnvelopeBytes bytes: a JSON object
// whose top-level member `cmd` (a text) is found there. Nothing else is read. Refused, with
// the text to answer, when there is none.
[[nodiscard]] Result<BridgeRequest, std::string> read_bridge_request(std::string text);

// The refusal of a request larger than kMaxBridgeMessageBytes, none for any other.
[[nodiscard]] std::optional<std::string> bridge_size_refusal(std::size_t bytes);

// The call's arguments from the whole request: the `bytes` array as raw bytes, else
// `args` (null when absent). Refused, with the text to answer, when the request is too
// large, too deep or no JSON (a lone UTF-16 surrogate is named as the reason), or when
// `bytes` holds anything but numbers from 0 to 255.
[[nodiscard]] Result<Payload, std::string> parse_bridge_payload(std::string_view text);

// What the page's relay receives: {"ok":true,"value":…} or {"ok":false,"error":…}; the relay
// puts the request's id in front.
[[nodiscard]] std::string bridge_reply_text(const Answer& answer);

}  // namespace lumra::shell
