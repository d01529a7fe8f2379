#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shell/bridge_message.h"
#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::shell {

using BridgeCallHandler = std::function<void(BridgeRequest, std::shared_ptr<Responder>)>;

// The name of the script world that alone sees the native message handler, unique per
// run.
[[nodiscard]] std::string bridge_world_name(std::span<const std::uint8_t> key);

// Puts the command bridge into a web view's content manager: the page-facing
// `NativeBridge` object (top frame, main world, before any page script) followed by
// `extra_scripts`, and a relay in an isolated world of the top frame that alone can
// reach the native handler. Subframes get neither, and their scripts cannot enter the
// isolated world, so every call that arrives comes from the top document.
void install_bridge(WebKitUserContentManager* manager, const std::string& world,
                    const std::string& extra_scripts, BridgeCallHandler on_call);

// Hands one event delivery ({"event":…,"payload":…} as JSON text) to the listeners of the
// top document of one web view, through the bridge's script world `world`, provided that
// document is still the one the relay named `document`; otherwise it is dropped there.
void emit_to_web_view(WebKitWebView* web_view, const std::string& world,
                      const std::string& document, const std::string& delivery_json);

}  // namespace lumra::shell
