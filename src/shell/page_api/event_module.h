#pragma once

#include <memory>

#include "shell/plugin.h"

namespace lumra::shell {

// The shell's own modules are reached by pages as "plugin:<module>|<command>" through the
// permission gate, each with its page namespace `NativeBridge.<module>`.

// event: listen, unlisten, emit and emit_to between pages; the native side's
// Application::emit reaches the same listeners.
[[nodiscard]] std::unique_ptr<Plugin> make_event_module();

}  // namespace lumra::shell
