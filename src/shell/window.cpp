#include "shell/window.h"

#include <utility>

namespace lumra::shell {

WebViewWindow::WebViewWindow(std::string label, GtkWindow* window, WebKitWebView* web_view)
    : label_(std::move(label)), window_(window), web_view_(web_view) {}

void WebViewWindow::show() { gtk_widget_show_all(GTK_WIDGET(window_)); }

void WebViewWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void WebViewWindow::unminimize() { gtk_window_deiconify(window_); }

void WebViewWindow::focus() { gtk_window_present(window_); }

bool WebViewWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }

void WebViewWindow::navigate(const std::string& url) { webkit_web_view_load_uri(web_view_, url.c_str()); }

void WebViewWindow::close() { gtk_window_close(window_); }

}  // namespace lumra::shell
