// The floor that any program showing its pages in a WebKitGTK view pays: a bare GTK
// window with one web view loading a trivial local page, reporting to startup_bench the
// same way the desktop program's probe does. Its web processes run in the same sandbox
// as the desktop program's, which costs start-up time and helper processes of its own.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "startup_probe.h"

namespace {

constexpr const char* kTrivialPage =
    "<!DOCTYPE html><html><head><title>Baseline</title></head><body><p>Baseline</p></body></html>";

// The desktop program's main window size, so both draw the same area.
constexpr int kWidth = 1120;
constexpr int kHeight = 760;

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Before the first web view, which starts the first web process.
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  int exit_code = 0;
  lumra::bench::StartUpReport report([&exit_code](int code) {
    exit_code = code;
    gtk_main_quit();
  });
  report.watch(view);
  webkit_web_view_load_html(view, kTrivialPage, "file:///");
  gtk_widget_show_all(window);
  gtk_main();
  return exit_code;
}
