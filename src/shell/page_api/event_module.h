#pragma once

#include <cstddef>
#include <memory>

#include "shell/plugin.h"

namespace lumra::shell {

// The shell's own modules are reached by pages as "plugin:<module>|<command>" through the
// permission gate, each with its page namespace `NativeBridge.<module>`.

// event: listen, unlisten, emit and emit_to between pages; the native side's
// Application::emit reaches the same listeners.
//
// Every window that listens gets a page's event, on the main thread, so its payload is held
// to this many bytes of JSON, well below what one request may carry.
inline constexpr std::size_t kMaxEventPayloadBytes = 128 * 1024;
[[nodiscard]] std::unique_ptr<Plugin> make_event_module();

}  // namespace lumra::shell
