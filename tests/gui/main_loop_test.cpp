// The main loop, which runs every window, the tray and the control center, stays
// responsive while the chat page at its granted origin floods it with what its calls may
// ask: images to decode and to read back, events, notifications. Each test reports the
// longest the loop went without turning; it asserts only a generous bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "notification_server.h"
#include "support/granted_origin.h"
#include "test_commands.h"
#include "test_images.h"

namespace lumra::testing_support {
namespace {

// Far above a frame or two, on a machine busy with other tests too, and far below the
// seconds a page could hold the loop for.
constexpr gint64 kStallBoundMs = 3000;

// Measures how long the main loop goes without running a ticker that asks to run every
// few milliseconds.
class StallMeter {
 public:
  StallMeter() : last_(g_get_monotonic_time()), source_(g_timeout_add(5, tick, this)) {}
  StallMeter(const StallMeter&) = delete;
  StallMeter& operator=(const StallMeter&) = delete;
  ~StallMeter() { g_source_remove(source_); }

  [[nodiscard]] gint64 longest_ms() const { return longest_ / 1000; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<StallMeter*>(data);
    const gint64 now = g_get_monotonic_time();
    self->longest_ = std::max(self->longest_, now - self->last_);
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }

  gint64 last_;
  gint64 longest_ = 0;
  guint source_;
};

nlohmann::json count_concurrent(WebKitWebView* web_view, int times, const std::string& call,
                                const std::string& made = "() => 'made'") {
  return nlohmann::json::parse(count_concurrent_outcomes(web_view, times, call, made), nullptr,
                               false);
}

void serve_chat_page(LoopbackServer& site) {
  add_page(site, "/chat", "<!doctype html><title>chat</title>");
}

TEST(MainLoop, StaysResponsiveWhileTheChatPageFloodsImages) {
  const std::string png = js_array(png_bytes(1024, 1024));
  run_with_granted_origins(serve_chat_page, [&] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      ASSERT_EQ(
          run_js(main.web_view(), "window.png = " + png +
                                      "; window.rid = await NativeBridge.image.fromBytes(png);"
                                      "return await NativeBridge.image.size(rid);"),
          R"({"width":1024,"height":1024})");
      const StallMeter meter;
      // Each answer holds the image's 4 MiB of pixels, and the page gets every byte of them;
      // calls beyond the page's bound in flight are refused.
      const std::string busy =
          "too many image calls at once: wait for earlier ones to answer "
          "(at most 16)";
      const nlohmann::json read =
          count_concurrent(main.web_view(), 40, "NativeBridge.image.rgba(rid)",
                           "p => p.length === 4194304 && p[4 * 1025] === 1 && p[4 * 1025 + 1] === "
                           "1 && p[4 * 1025 + 2] === 7 ? 'whole' : "
                           "'wrong'");
      EXPECT_GE(read.value("whole", 0), 16) << read;
      EXPECT_EQ(read.value("whole", 0) + read.value(busy, 0), 40) << read;
      // Seven more fill the page's budget of 32 MiB; then every image is refused, before
      // it is decoded.
      const nlohmann::json made =
          count_concurrent(main.web_view(), 300, "NativeBridge.image.fromBytes(png)");
      const std::string full =
          "too many image bytes: close some images before making more (at "
          "most 33554432 bytes)";
      EXPECT_EQ(made.value("made", 0), 7) << made;
      EXPECT_EQ(made.value("made", 0) + made.value(full, 0) + made.value(busy, 0), 300) << made;
      std::cerr << "[ STALL    ] images: the main loop stalled " << meter.longest_ms()
                << " ms at most\n";
      EXPECT_LT(meter.longest_ms(), kStallBoundMs);
    });
  });
}

TEST(MainLoop, StaysResponsiveWhileTheChatPageFloodsEventsAndNotifications) {
  run_with_granted_origins(serve_chat_page, [&] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      // A notification server that never answers keeps every notification on its way.
      NotificationServer server;
      ASSERT_TRUE(wait_until([&] { return server.owned(); }));
      server.hold_replies();
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      ASSERT_EQ(
          run_js(main.web_view(),
                 "window.heard = 0; window.big = 'x'.repeat(600000);"
                 "await NativeBridge.event.listen('chat:flood', () => ++heard); return true;"),
          "true");
      const StallMeter meter;
      const nlohmann::json emitted = count_concurrent(
          main.web_view(), 300, "NativeBridge.event.emit('chat:flood', 'p'.repeat(65536))");
      EXPECT_EQ(emitted, (nlohmann::json{{"made", 300}}));
      EXPECT_TRUE(wait_until([&] { return run_js(main.web_view(), "return heard;") == "300"; }));
      const nlohmann::json oversized = count_concurrent(
          main.web_view(), 100, "NativeBridge.notification.notify({title: big, body: 'b'})");
      EXPECT_EQ(oversized.value("made", 0), 0) << oversized;
      const nlohmann::json held = count_concurrent(
          main.web_view(), 300,
          "NativeBridge.notification.notify({title: 'T'.repeat(1024), body: 'B'.repeat(8192)})");
      EXPECT_EQ(held.value("made", 0), 64) << held;
      std::cerr << "[ STALL    ] events and notifications: the main loop stalled "
                << meter.longest_ms() << " ms at most\n";
      EXPECT_LT(meter.longest_ms(), kStallBoundMs);
    });
  });
}

}  // namespace
}  // namespace lumra::testing_support
