#pragma once

#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"
#include "shell/window.h"

namespace lumra::shell {

// The one answer for a window a page names and may not act on, whether it exists or not.
inline constexpr std::string_view kWindowNotFound = "window not found";

// The window a command acts on: the one whose label the page passes as `label`, else
// the calling window. Refused with kWindowNotFound when there is none the page reaches.
[[nodiscard]] Result<WebViewWindow*, std::string> target_window(const Invocation& invocation);

// Answers the call with what `query` reads of its target window, or refuses it when
// there is none.
void answer_for_target_window(const Invocation& invocation, Json (*query)(const WebViewWindow&));

// Logical pixels as the physical {width, height} and {x, y} that pages receive.
[[nodiscard]] Json physical_size(int width, int height, int scale);
[[nodiscard]] Json physical_position(int x, int y, int scale);

}  // namespace lumra::shell
