// Page namespace `NativeBridge.window`, one function per command; `label` is optional
// everywhere and names the window to ask about (the calling window when left out):
//   scaleFactor(label)  innerPosition(label)  outerPosition(label)  innerSize(label)
//   outerSize(label)  isFullscreen(label)  isMinimized(label)  isMaximized(label)
//   isFocused(label)  isDecorated(label)  isResizable(label)  isMaximizable(label)
//   isMinimizable(label)  isClosable(label)  isVisible(label)  isEnabled(label)
//   isAlwaysOnTop(label)  title(label)  theme(label)  currentMonitor(label)
//   toggleMaximize(label)  primaryMonitor()  availableMonitors()
//   monitorFromPoint(x, y)  cursorPosition()  getAllWindows()  activityName()
//   sceneIdentifier()
// A monitor is {name, size, position, workArea: {position, size}, scaleFactor}, in
// physical pixels; positions are in the coordinates of the whole screen.
//
// Commands without meaning on the Linux desktop, and what they answer:
// | command            | answer | why                                                  |
// |--------------------|--------|------------------------------------------------------|
// | activity_name      | null   | activities are a mobile system's; a window has none  |
// | scene_identifier   | null   | scenes are a mobile system's; a window has none      |
// | is_minimizable     | true   | GTK offers no way to keep a window from minimising   |
// | is_maximizable     | the window's resizability: GTK maximises exactly the windows  |
// |                    | that can be resized                                           |
#include "shell/page_api/window_module.h"

#include <gtk/gtk.h>

#include <span>
#include <string>
#include <vector>

#include "shell/application.h"
#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"
#include "shell/window_geometry.h"

namespace lumra::shell {
namespace {

// The GtkWindow as a widget, for the widget-level calls below: scale factor, settings, sensitivity
// and the realised GdkWindow.
GtkWidget* widget_of(const WebViewWindow& window) {
  return GTK_WIDGET(window.gtk_window());
}

// An integer scale (1, 2, …); every size and position in this module multiplies its logical pixels
// by it.
int scale_of(const WebViewWindow& window) {
  return gtk_widget_get_scale_factor(widget_of(window));
}

// Null until the window is realised.
GdkWindow* gdk_window_of(const WebViewWindow& window) {
  return gtk_widget_get_window(widget_of(window));
}

// False for an unrealised window, which has no state to read yet; otherwise true when the flag's
// bit is set in the window state.
bool has_state(const WebViewWindow& window, GdkWindowState flag) {
  GdkWindow* gdk_window = gdk_window_of(window);
  return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & flag) != 0;
}

// A null monitor (no primary one, or none found at a window) answers JSON null. Geometry and work
// area come in logical pixels in screen coordinates and are scaled by the monitor's own factor,
// not the window's: geometry 1920x1080 at scale 2 gives size 3840x2160.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry{};
  GdkRectangle work_area{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // The model may be absent; then the name is null rather than an empty string.
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model == nullptr ? Json(nullptr) : Json(model)},
              {"size", physical_size(geometry.width, geometry.height, scale)},
              {"position", physical_position(geometry.x, geometry.y, scale)},
              {"workArea",
               {{"position", physical_position(work_area.x, work_area.y, scale)},
                {"size", physical_size(work_area.width, work_area.height, scale)}}},
              {"scaleFactor", scale}};
}

Json inner_position(const WebViewWindow& window) {
  int x = 0;
  int y = 0;
  // Once realised, the origin is the inner area's top left in root coordinates; before that, only
  // the position GTK keeps for the window is at hand.
  if (GdkWindow* gdk_window = gdk_window_of(window)) {
    gdk_window_get_origin(gdk_window, &x, &y);
  } else {
    gtk_window_get_position(window.gtk_window(), &x, &y);
  }
  return physical_position(x, y, scale_of(window));
}

// The frame, with the window manager's decorations; the inner area before the window
// is realised, when it has no frame yet.
GdkRectangle frame_of(const WebViewWindow& window) {
  GdkRectangle frame{};
  if (GdkWindow* gdk_window = gdk_window_of(window)) {
    gdk_window_get_frame_extents(gdk_window, &frame);
  } else {
    gtk_window_get_position(window.gtk_window(), &frame.x, &frame.y);
    gtk_window_get_size(window.gtk_window(), &frame.width, &frame.height);
  }
  return frame;
}

Json inner_size(const WebViewWindow& window) {
  int width = 0;
  int height = 0;
  // The logical size without the frame, which GTK knows before realisation too, so no fallback is
  // needed here.
  gtk_window_get_size(window.gtk_window(), &width, &height);
  return physical_size(width, height, scale_of(window));
}

Json theme(const WebViewWindow& window) {
  GtkSettings* settings = gtk_widget_get_settings(widget_of(window));
  gboolean prefers_dark = FALSE;
  gchar* theme_name = nullptr;
  // Both properties are read in one call; the theme name comes as a newly allocated copy, freed
  // just below, and is null when unset.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, "gtk-theme-name",
               &theme_name, nullptr);
  const std::string name = theme_name == nullptr ? std::string() : theme_name;
  g_free(theme_name);
  // Dark variants of GTK themes are installed under names that end in "-dark".
  const bool dark = prefers_dark != FALSE || name.ends_with("-dark") || name.ends_with("-Dark");
  return dark ? "dark" : "light";
}

Json toggle_maximize(const WebViewWindow& window) {
  // A fixed-size window is left as it is; the answer is null either way, so the page cannot tell
  // whether anything changed.
  if (gtk_window_get_resizable(window.gtk_window()) != FALSE) {
    if (gtk_window_is_maximized(window.gtk_window()) != FALSE) {
      gtk_window_unmaximize(window.gtk_window());
    } else {
      gtk_window_maximize(window.gtk_window());
    }
  }
  return nullptr;
}

// One window command: its page function and a function that answers for the single window it
// targets.
struct WindowQuery {
  NamespaceFunction function;
  Json (*answer)(const WebViewWindow&);
};

// Each row gives the page function, the command it sends and its arguments; handle searches these
// rows by command, and the page script is built from them.
const WindowQuery kWindowQueries[] = {
    {{"scaleFactor", "scale_factor", "label"},
     [](const WebViewWindow& w) { return Json(scale_of(w)); }},
    {{"innerPosition", "inner_position", "label"}, inner_position},
    {{"outerPosition", "outer_position", "label"},
     [](const WebViewWindow& w) {
       const GdkRectangle frame = frame_of(w);
       return physical_position(frame.x, frame.y, scale_of(w));
     }},
    {{"innerSize", "inner_size", "label"}, inner_size},
    {{"outerSize", "outer_size", "label"},
     [](const WebViewWindow& w) {
       const GdkRectangle frame = frame_of(w);
       return physical_size(frame.width, frame.height, scale_of(w));
     }},
    {{"isFullscreen", "is_fullscreen", "label"},
     [](const WebViewWindow& w) { return Json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); }},
    {{"isMinimized", "is_minimized", "label"},
     [](const WebViewWindow& w) { return Json(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); }},
    {{"isMaximized", "is_maximized", "label"},
     [](const WebViewWindow& w) { return Json(gtk_window_is_maximized(w.gtk_window()) != FALSE); }},
    {{"isFocused", "is_focused", "label"},
     [](const WebViewWindow& w) { return Json(gtk_window_is_active(w.gtk_window()) != FALSE); }},
    {{"isDecorated", "is_decorated", "label"},
     [](const WebViewWindow& w) {
       return Json(gtk_window_get_decorated(w.gtk_window()) != FALSE);
     }},
    {{"isResizable", "is_resizable", "label"},
     [](const WebViewWindow& w) {
       return Json(gtk_window_get_resizable(w.gtk_window()) != FALSE);
     }},
    {{"isMaximizable", "is_maximizable", "label"},
     [](const WebViewWindow& w) {
       // The same test as isResizable, since GTK maximises exactly the windows that can be
       // resized.
       return Json(gtk_window_get_resizable(w.gtk_window()) != FALSE);
     }},
    {{"isMinimizable", "is_minimizable", "label"}, [](const WebViewWindow&) { return Json(true); }},
    {{"isClosable", "is_closable", "label"},
     [](const WebViewWindow& w) {
       return Json(gtk_window_get_deletable(w.gtk_window()) != FALSE);
     }},
    {{"isVisible", "is_visible", "label"},
     [](const WebViewWindow& w) { return Json(w.is_visible()); }},
    {{"isEnabled", "is_enabled", "label"},
     [](const WebViewWindow& w) { return Json(gtk_widget_get_sensitive(widget_of(w)) != FALSE); }},
    {{"isAlwaysOnTop", "is_always_on_top", "label"},
     [](const WebViewWindow& w) { return Json(has_state(w, GDK_WINDOW_STATE_ABOVE)); }},
    {{"title", "title", "label"},
     [](const WebViewWindow& w) {
       const gchar* title = gtk_window_get_title(w.gtk_window());
       return Json(title == nullptr ? "" : title);
     }},
    {{"theme", "theme", "label"}, theme},
    {{"currentMonitor", "current_monitor", "label"},
     [](const WebViewWindow& w) {
       // An unrealised window has no place on the screen yet, so it has no current monitor.
       GdkWindow* gdk_window = gdk_window_of(w);
       return gdk_window == nullptr ? Json(nullptr)
                                    : monitor_json(gdk_display_get_monitor_at_window(
                                          gdk_window_get_display(gdk_window), gdk_window));
     }},
    {{"toggleMaximize", "internal_toggle_maximize", "label"}, toggle_maximize},
};

Json available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  Json monitors = Json::array();
  // The list keeps the display's own monitor order; an unrealised display with no monitors answers
  // an empty array.
  for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
    monitors.push_back(monitor_json(gdk_display_get_monitor(display, index)));
  }
  return monitors;
}

// The point is in physical pixels, as the monitors are reported; null when no monitor
// holds it.
Result<Json, std::string> monitor_from_point(const Invocation& invocation) {
  // A missing or non-numeric x fails before y is read, so the error names the first bad argument.
  auto x = invocation.take_number("x");
  if (!x) return unexpected(x.error());
  auto y = invocation.take_number("y");
  if (!y) return unexpected(y.error());
  GdkDisplay* display = gdk_display_get_default();
  for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // Geometry is logical, so its edges are scaled to physical before the comparison. Left and top
    // edges belong to the monitor, right and bottom ones do not: a monitor at x 1920, width 1920,
    // scale 2 holds physical x from 3840 up to but not including 7680.
    const double scale = gdk_monitor_get_scale_factor(monitor);
    if (*x >= geometry.x * scale && *x < (geometry.x + geometry.width) * scale &&
        *y >= geometry.y * scale && *y < (geometry.y + geometry.height) * scale) {
      return monitor_json(monitor);
    }
  }
  return Json(nullptr);
}

// In physical pixels of the monitor under the pointer.
Json cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  // The pointer position is logical, in root coordinates; with no pointer it stays (0, 0), and a
  // point on no monitor is scaled by 1.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  return physical_position(x, y, monitor == nullptr ? 1 : gdk_monitor_get_scale_factor(monitor));
}

// One command that needs no window: it answers from the display or the invocation, or with an
// error text for bad arguments.
struct DisplayQuery {
  NamespaceFunction function;
  Result<Json, std::string> (*answer)(const Invocation&);
};

const DisplayQuery kDisplayQueries[] = {
    {{"primaryMonitor", "primary_monitor", ""},
     [](const Invocation&) -> Result<Json, std::string> {
       return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default()));
     }},
    {{"availableMonitors", "available_monitors", ""},
     [](const Invocation&) -> Result<Json, std::string> { return available_monitors(); }},
    {{"monitorFromPoint", "monitor_from_point", "x, y"}, monitor_from_point},
    {{"cursorPosition", "cursor_position", ""},
     [](const Invocation&) -> Result<Json, std::string> { return cursor_position(); }},
    {{"getAllWindows", "get_all_windows", ""},
     [](const Invocation& invocation) -> Result<Json, std::string> {
       // Only the windows the calling window reaches, as the application lists them, not every
       // open window.
       return Json(invocation.app()->window_labels_reached_from(invocation.window_label()));
     }},
    {{"activityName", "activity_name", ""},
     [](const Invocation&) -> Result<Json, std::string> { return nullptr; }},
    {{"sceneIdentifier", "scene_identifier", ""},
     [](const Invocation&) -> Result<Json, std::string> { return nullptr; }},
};

// Window functions come first, then display ones; both come from the same tables handle searches,
// so each page function has a command that answers it.
std::string window_namespace_script() {
  std::vector<NamespaceFunction> functions;
  for (const WindowQuery& query : kWindowQueries) functions.push_back(query.function);
  for (const DisplayQuery& query : kDisplayQueries) functions.push_back(query.function);
  return namespace_script("window", functions);
}

class WindowModule final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  Result<void, ShellError> initialise(Application&, const Json&) override { return {}; }

  std::string page_script() const override { return window_namespace_script(); }

  bool handle(std::string_view command, Invocation& invocation) override {
    // No command appears in both tables, so the first match is the only one. Window commands go
    // through answer_for_target_window, which picks the window named by label, or the caller's
    // own.
    for (const WindowQuery& query : kWindowQueries) {
      if (query.function.command != command) continue;
      answer_for_target_window(invocation, query.answer);
      return true;
    }
    for (const DisplayQuery& query : kDisplayQueries) {
      if (query.function.command != command) continue;
      // The query's result, value or error text, settles the invocation directly; no window is
      // looked up.
      answer(invocation, query.answer(invocation));
      return true;
    }
    return false;
  }
};

}  // namespace

// The module keeps no state, so each call builds an independent one.
std::unique_ptr<Plugin> make_window_module() {
  return std::make_unique<WindowModule>();
}

}  // namespace lumra::shell
