// Page namespace `NativeBridge.webview` (`label` is optional and names the web view,
// the caller's own when left out):
//   getAllWebviews() -> [{label, windowLabel}]   every window holds one web view, known
//                                                 by the window's label
//   size(label) -> {width, height}               physical pixels
//   position(label) -> {x, y}                    physical pixels, inside its window
//   toggleDevtools(label) -> null
//
// Commands without meaning here, and what they answer:
// | command                   | answer                | why                                  |
// |---------------------------|-----------------------|--------------------------------------|
// | internal_toggle_devtools  | null, nothing changes | the program ships without developer  |
// |                           |                       | tools: any page could otherwise open |
// |                           |                       | an inspector over the local pages    |
#include "shell/page_api/webview_module.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/application.h"
#include "shell/page_namespace.h"
#include "shell/window_geometry.h"

namespace lumra::shell {
namespace {

constexpr NamespaceFunction kFunctions[] = {
    {"getAllWebviews", "get_all_webviews", ""},
    {"size", "webview_size", "label"},
    {"position", "webview_position", "label"},
    {"toggleDevtools", "internal_toggle_devtools", "label"},
};

Json all_web_views(const Invocation& invocation) {
  Json views = Json::array();
  for (const std::string& label :
       invocation.app()->window_labels_reached_from(invocation.window_label()))
    views.push_back(Json{{"label", label}, {"windowLabel", label}});
  return views;
}

Json web_view_size(const WebViewWindow& window) {
  GtkWidget* view = GTK_WIDGET(window.web_view());
  return physical_size(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view),
                       gtk_widget_get_scale_factor(view));
}

Json web_view_position(const WebViewWindow& window) {
  GtkWidget* view = GTK_WIDGET(window.web_view());
  int x = 0;
  int y = 0;
  // Fails only for a view that is not inside its window, which every view here is.
  (void)gtk_widget_translate_coordinates(view, GTK_WIDGET(window.gtk_window()), 0, 0, &x, &y);
  return physical_position(x, y, gtk_widget_get_scale_factor(view));
}

class WebViewModule final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }

  Result<void, ShellError> initialise(Application&, const Json&) override { return {}; }

  std::string page_script() const override { return namespace_script("webview", kFunctions); }

  bool handle(std::string_view command, Invocation& invocation) override {
    if (command == "get_all_webviews") {
      invocation.resolve(all_web_views(invocation));
      return true;
    }
    Json (*answer)(const WebViewWindow&) = nullptr;
    if (command == "webview_size") {
      answer = web_view_size;
    } else if (command == "webview_position") {
      answer = web_view_position;
    } else if (command == "internal_toggle_devtools") {
      answer = [](const WebViewWindow&) { return Json(nullptr); };
    } else {
      return false;
    }
    answer_for_target_window(invocation, answer);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_webview_module() {
  return std::make_unique<WebViewModule>();
}

}  // namespace lumra::shell
