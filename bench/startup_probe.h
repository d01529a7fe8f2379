#pragma once

// What the two start-up probes share: watching their window's first page load and first
// paint and reporting them, then their memory once idle, in the lines of
// startup_protocol.h.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <utility>

namespace lumra::bench {

// Reports the first page of one web view: "committed" when its load commits, "loaded" when
// it finishes and "painted" at its first paint (see startup_protocol.h for what counts as
// painted), then, after the program has been left alone for a while, "idle" with this
// process tree's memory, and then calls `done` with 0; or "failed" and `done` with 1 when
// the load or the paint watch fails. Lives as long as the main loop that delivers the
// view's signals.
class StartUpReport {
 public:
  explicit StartUpReport(std::function<void(int exit_code)> done) : done_(std::move(done)) {}
  StartUpReport(const StartUpReport&) = delete;
  StartUpReport& operator=(const StartUpReport&) = delete;

  // Call before the view has had a turn of the main loop, so its load cannot be missed.
  void watch(WebKitWebView* view);
  // Reports that there is nothing to load, for a reason the probe found itself.
  void fail(const std::string& reason);

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer self);
  static void on_first_paint(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_idle_long_enough(gpointer self);
  void wait_for_idle_once_shown();

  std::function<void(int)> done_;
  bool paint_watched_ = false;
  bool loaded_ = false;
  bool painted_ = false;
  bool over_ = false;
};

}  // namespace lumra::bench
