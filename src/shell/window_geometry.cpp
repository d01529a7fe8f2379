/*
 * Helpers for window commands. target_window picks the window a call acts on,
 * answer_for_target_window resolves or rejects the call with one query, and the physical helpers
 * scale logical values.
 */
#include "shell/window_geometry.h"

#include "shell/application.h"

namespace lumra::shell {

Result<WebViewWindow*, std::string> target_window(const Invocation& invocation) {
  auto label = invocation.take_optional_string("label");
  if (!label) return unexpected(label.error());
  WebViewWindow* window =
      invocation.app() == nullptr
          ? nullptr
          : invocation.app()->window_reached_from(invocation.window_label(),
                                                  label->value_or(invocation.window_label()));
  if (window == nullptr) return unexpected(std::string(kWindowNotFound));
  return window;
}

void answer_for_target_window(const Invocation& invocation, Json (*query)(const WebViewWindow&)) {
  auto window = target_window(invocation);
  if (!window) return invocation.reject(window.error());
  invocation.resolve(query(**window));
}

// Multiplies by the integer scale: 800×600 at scale 2 gives {1600, 1200}.
Json physical_size(int width, int height, int scale) {
  return Json{{"width", width * scale}, {"height", height * scale}};
}

Json physical_position(int x, int y, int scale) {
  return Json{{"x", x * scale}, {"y", y * scale}};
}

}  // namespace lumra::shell
