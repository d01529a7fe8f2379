#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/navigation_watch.h"
#include "shell/page_id.h"

namespace lumra::shell {

struct Size {
  int width = 0;
  int height = 0;
};

// How a web-view window is made. Sizes are logical pixels of the inner area.
struct WindowSettings {
  std::string label;
  std::string url;  // absolute, or a page path resolved against the local origin
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  bool resizable = true;
  bool visible = true;
  // Shown by the window and its web view until the page has painted. Set to the page's
  // own background, it spares the user a flash of the toolkit's light theme while the
  // web process starts. None keeps the toolkit's colours.
  std::optional<GdkRGBA> background;
};

// One top-level GTK window holding one web view, both known by the same label. Owned
// by the application's registry; lives until GTK destroys the window.
class WebViewWindow {
 public:
  WebViewWindow(std::string label, GtkWindow* window, WebKitWebView* web_view);
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] GtkWindow* gtk_window() const { return window_; }
  [[nodiscard]] WebKitWebView* web_view() const { return web_view_; }

  void show();
  void hide();
  void unminimize();
  void focus();
  // The token the launcher of a later start gave it (an X11 startup id, a Wayland activation
  // token; either may be empty), for the window's next focus: the desktop lets a window
  // presented with it come forward, and the launcher stops showing that it waits. Call once
  // the window is shown.
  void take_launch_token(const std::string& startup_id, const std::string& activation_token);
  [[nodiscard]] bool is_visible() const;
  // Loads the address in the window, whatever its page does: a web process that stops
  // answering meanwhile is ended, and the address loaded in a fresh one.
  void navigate(const std::string& url);
  void close();
  // Call before the window is shown, so that its first frame already has the colour.
  void set_background(const GdkRGBA& colour);

  // The address of the document that was last committed in the main frame: the only
  // trustworthy answer to "which page is calling". Empty before the first commit.
  [[nodiscard]] const std::string& committed_uri() const { return committed_uri_; }
  // A committed address is always a new document, and so a new page.
  void set_committed_uri(std::string uri);
  // The document committed last, which every call from the window comes from.
  [[nodiscard]] const PageId& page() const { return page_; }

 private:
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* web_view_;
  std::string committed_uri_;
  PageId page_;
  NavigationWatch navigation_;
};

}  // namespace lumra::shell
