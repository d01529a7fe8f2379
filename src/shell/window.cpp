#include "shell/window.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <atomic>
#include <utility>

#include "shell/gobject.h"

namespace lumra::shell {

namespace {

// Shared by all windows, so that no two documents of the process ever get one number.
std::atomic<std::uint64_t> documents_committed{0};

}  // namespace

WebViewWindow::WebViewWindow(std::string label, GtkWindow* window, WebKitWebView* web_view)
    : label_(std::move(label)),
      window_(window),
      web_view_(web_view),
      page_{label_, 0},
      navigation_(web_view) {}

void WebViewWindow::set_committed_uri(std::string uri) {
  committed_uri_ = std::move(uri);
  page_.document = ++documents_committed;
  navigation_.stop();
}

void WebViewWindow::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void WebViewWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}

void WebViewWindow::unminimize() {
  gtk_window_deiconify(window_);
}

void WebViewWindow::focus() {
  gtk_window_present(window_);
}

void WebViewWindow::take_launch_token(const std::string& startup_id,
                                      const std::string& activation_token) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // Launchers that predate activation tokens pass the token as the startup id.
    const std::string& token = activation_token.empty() ? startup_id : activation_token;
    if (!token.empty()) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    return;
  }
#endif
  // On X11 a mapped window takes the id (_NET_STARTUP_ID) and the launch's time for its next
  // activation, and the launch's notification ends; GTK 3 drops an id given to a window that
  // is not mapped.
  if (!startup_id.empty()) gtk_window_set_startup_id(window_, startup_id.c_str());
}

bool WebViewWindow::is_visible() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

void WebViewWindow::navigate(const std::string& url) {
  webkit_web_view_load_uri(web_view_, url.c_str());
  // Only a page can hold a web process; a window's first one is still starting.
  if (page_.document != 0) navigation_.start(url);
}

void WebViewWindow::close() {
  gtk_window_close(window_);
}

void WebViewWindow::set_background(const GdkRGBA& colour) {
  // The web view paints this until the page's first frame arrives; before the view has
  // anything to paint at all, the window's own background shows through it.
  webkit_web_view_set_background_color(web_view_, &colour);
  const GCharPtr css_colour(gdk_rgba_to_string(&colour));
  const std::string css = std::string("window { background-color: ") + css_colour.get() + "; }";
  const GObjectPtr<GtkCssProvider> style(gtk_css_provider_new());
  // The text is made here from numbers, so it always parses.
  (void)gtk_css_provider_load_from_data(style.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(style.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace lumra::shell
