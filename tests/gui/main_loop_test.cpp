// The main loop, which runs every window, the tray and the control center, stays
// responsive while the chat page at its granted origin floods it with what its calls may
// ask: images to decode and to read back, tray icons to draw, large requests, events,
// notifications; and while a page with no grant floods it with large requests. Each test
// reports the longest the loop went without turning; it asserts only a generous bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "notification_server.h"
#include "page_menus.h"
#include "shell/page_api/menu_plugin.h"
#include "shell/page_api/tray_plugin.h"
#include "shell/request_queue.h"
#include "support/folder_contents.h"
#include "support/granted_origin.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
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
                                const std::string& made = "() => 'made'", gint64 seconds = 30) {
  return nlohmann::json::parse(count_concurrent_outcomes(web_view, times, call, made, seconds),
                               nullptr, false);
}

void serve_chat_page(LoopbackServer& site) {
  add_page(site, "/chat", "<!doctype html><title>chat</title>");
}

// What image calls beyond a page's bound in flight are refused with.
const std::string kBusyImageCalls =
    "too many image calls at once: wait for earlier ones to answer (at most 16)";
// What requests beyond what a page may have waiting to be parsed are refused with.
const std::string kTooManyWaiting =
    "too many requests waiting to be read: wait for earlier ones to answer (at most 8388608 "
    "bytes)";

// The folders of tray icon pictures in `folder`.
std::vector<std::string> tray_icon_folders(const std::filesystem::path& folder) {
  std::vector<std::string> names = names_in(folder);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with("lumra-tray-"); });
  return names;
}

// The picture file the tray shows, or an empty text.
std::string icon_file_of(shell::Application& app, const shell::PageId& page, int rid) {
  auto tray = app.state<shell::ResourceTable>()->get<shell::TrayResource>(
      page, static_cast<shell::ResourceId>(rid));
  if (!tray) return {};
  gchar* icon = nullptr;
  g_object_get((*tray)->indicator().object(), "icon-name", &icon, nullptr);
  std::string path = icon == nullptr ? "" : icon;
  g_free(icon);
  return path;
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
      // Each emit carries 64 KiB. Those beyond what the page may have waiting to be read are
      // refused, and never one while fewer wait than the bound holds: sent while the main
      // loop is held, they all wait at once, and as many are made as the bound holds.
      const auto fit =
          static_cast<int>(shell::RequestQueue::kMaxWaitingBytesPerPage / (65536 + 1024));
      g_timeout_add(
          100,
          [](gpointer) -> gboolean {
            g_usleep(2 * G_USEC_PER_SEC);
            return G_SOURCE_REMOVE;
          },
          nullptr);
      const nlohmann::json piled = count_concurrent(
          main.web_view(), 300,
          "(window.later ||= new Promise(r => setTimeout(r, 500)))"
          ".then(() => NativeBridge.event.emit('chat:flood', 'p'.repeat(65536)))");
      const int piled_made = piled.value("made", 0);
      EXPECT_GE(piled_made, fit) << piled;
      EXPECT_EQ(piled_made + piled.value(kTooManyWaiting, 0), 300) << piled;

      // Sent as fast as the page can, more are refused the busier the machine; every one
      // made is heard.
      const StallMeter meter;
      const nlohmann::json emitted = count_concurrent(
          main.web_view(), 300, "NativeBridge.event.emit('chat:flood', 'p'.repeat(65536))");
      const int made = emitted.value("made", 0);
      EXPECT_GE(made, fit) << emitted;
      EXPECT_EQ(made + emitted.value(kTooManyWaiting, 0), 300) << emitted;
      EXPECT_TRUE(wait_until([&] {
        return run_js(main.web_view(), "return heard;") == std::to_string(piled_made + made);
      }));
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

TEST(MainLoop, StaysResponsiveWhileTheChatPageFloodsTrayIcons) {
  const std::string png = js_array(png_bytes(1024, 1024));
  run_with_granted_origins(serve_chat_page, [&] {
    const TempDir temp;
    const ScopedEnvironmentVariable temp_folder("TMPDIR", temp.path().string());
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      const std::string trays_json = run_js(
          main.web_view(), "window.image = await NativeBridge.image.fromBytes(" + png +
                               ");"
                               "window.trays = []; window.calls = 0;"
                               "for (let i = 0; i < 4; ++i)"
                               "  trays.push((await NativeBridge.tray.new({id: 'chat' + i}))[0]);"
                               "return trays;");
      const nlohmann::json trays = nlohmann::json::parse(trays_json, nullptr, false);
      ASSERT_TRUE(trays.is_array() && trays.size() == 4) << trays_json;
      const StallMeter meter;
      // Every picture of 1024 x 1024 pixels is a PNG to encode and write; calls beyond the
      // page's bound in flight are refused.
      const nlohmann::json set = count_concurrent(
          main.web_view(), 150, "NativeBridge.tray.setIcon(trays[calls++ % 4], image)");
      EXPECT_GE(set.value("made", 0), 16) << set;
      EXPECT_EQ(set.value("made", 0) + set.value(kBusyImageCalls, 0), 150) << set;
      // Twelve more icons fill the page's sixteen.
      const nlohmann::json made =
          count_concurrent(main.web_view(), 40, "NativeBridge.tray.new({icon: image})");
      EXPECT_EQ(made.value("made", 0), 12) << made;
      EXPECT_EQ(made.value("made", 0) + made.value("at most 16 tray icons", 0) +
                    made.value(kBusyImageCalls, 0),
                40)
          << made;
      std::cerr << "[ STALL    ] tray icons: the main loop stalled " << meter.longest_ms()
                << " ms at most\n";
      EXPECT_LT(meter.longest_ms(), kStallBoundMs);

      // Each icon shows the picture of a call that was answered.
      for (const nlohmann::json& rid : trays) {
        const std::string icon = icon_file_of(desktop.app(), main.page(), rid.get<int>());
        EXPECT_TRUE(icon.starts_with(temp.path().string()) &&
                    std::filesystem::is_regular_file(icon))
            << "tray " << rid << " shows " << icon;
      }
      // A page that leaves while its pictures are being written leaves none behind.
      ASSERT_EQ(run_js(main.web_view(),
                       "for (let i = 0; i < 16; ++i) NativeBridge.tray.setIcon(trays[i % 4], "
                       "image).catch(() => {}); return true;"),
                "true");
      ASSERT_TRUE(navigate_to_page(main, kGrantedServiceOrigin + "/chat"));
      EXPECT_TRUE(wait_until([&] { return tray_icon_folders(temp.path()).empty(); }))
          << tray_icon_folders(temp.path()).size() << " folders of pictures are left";
    });
  });
}

// Defines bigMenu(name) in the page: a menu of 8 submenus of 254 items each, 2,040 items
// under the page's bound of menus and items, made in one call.
const std::string kBigMenuScript =
    "window.bigMenu = name => NativeBridge.menu.new('Menu', {id: name, items: "
    "Array.from({length: 8}, (_, s) => ({text: name + ' ' + s, items: "
    "Array.from({length: 254}, (_, i) => ({text: name + ' ' + s + '.' + i}))}))});";

// The page swaps menus[0] and menus[1] as the bar of its window `times` times at once;
// gives how many answers named the menu the call before had shown ("null" for the first).
std::string swap_window_menus(shell::WebViewWindow& window, int times) {
  return run_js(window.web_view(),
                "const answers = await Promise.all(Array.from({length: " + std::to_string(times) +
                    "}, (_, i) => NativeBridge.menu.setAsWindowMenu(menus[i % 2][0])));"
                    "return answers.filter((a, i) => JSON.stringify(a) === "
                    "JSON.stringify(i === 0 ? null : menus[(i - 1) % 2])).length;");
}

// The labels of the top items of the bar above the window.
std::vector<std::string> bar_labels(shell::WebViewWindow& window) {
  GtkMenuBar* bar = menu_bar_of(window);
  return bar == nullptr ? std::vector<std::string>{} : item_labels(bar);
}

const std::vector<std::string> kSecondMenuTop{"two 0", "two 1", "two 2", "two 3",
                                              "two 4", "two 5", "two 6", "two 7"};

// A swap builds and exports a whole menu: hundreds of them at once cost no more than the
// one that is shown last, and each is answered as it would be alone.
TEST(MainLoop, StaysResponsiveWhileTheChatPageSwapsLargeMenus) {
  run_with_granted_origins(serve_chat_page, [&] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      ASSERT_EQ(run_js(main.web_view(),
                       kBigMenuScript +
                           "window.menus = [await bigMenu('one'), await bigMenu('two')];"
                           "window.tray = (await NativeBridge.tray.new({id: 'chat'}))[0];"
                           "window.calls = 0; return menus;"),
                R"([[1,"one"],[2,"two"]])");
      const StallMeter meter;
      const nlohmann::json set =
          count_concurrent(main.web_view(), 800, "NativeBridge.tray.setMenu(tray, menus[calls++ % 2])");
      EXPECT_EQ(set, (nlohmann::json{{"made", 800}}));
      EXPECT_EQ(swap_window_menus(main, 200), "200");
      std::cerr << "[ STALL    ] menu swaps from the chat page: the main loop stalled "
                << meter.longest_ms() << " ms at most\n";
      EXPECT_LT(meter.longest_ms(), kStallBoundMs);

      // What shows is what the last calls asked for: the second menu in the tray, which lent
      // its items to the window's bar.
      auto resources = desktop.app().state<shell::ResourceTable>();
      auto tray = resources->get<shell::TrayResource>(main.page(), 3);
      auto second = resources->get<shell::MenuResource>(main.page(), 2);
      ASSERT_TRUE(tray && second);
      EXPECT_EQ(indicator_menu((*tray)->indicator().object()), (*second)->gtk_menu());
      EXPECT_EQ(bar_labels(main), kSecondMenuTop);
    });
  });
}

// Menus that a tray icon has shown are watched for every change to their items, which
// makes each move of their items into a bar and back costlier still.
TEST(MainLoop, StaysResponsiveWhileTheStartPageSwapsItsMenuBar) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    ASSERT_EQ(run_js(main.web_view(),
                     kBigMenuScript +
                         "window.menus = [await bigMenu('one'), await bigMenu('two')];"
                         "const [tray] = await NativeBridge.tray.new({id: 'start', menu: menus[0]});"
                         "await NativeBridge.tray.setMenu(tray, menus[1]); return menus;"),
              R"([[1,"one"],[2,"two"]])");
    const StallMeter meter;
    EXPECT_EQ(swap_window_menus(main, 800), "800");
    std::cerr << "[ STALL    ] menu bar swaps from the start page: the main loop stalled "
              << meter.longest_ms() << " ms at most\n";
    EXPECT_LT(meter.longest_ms(), kStallBoundMs);
    EXPECT_EQ(bar_labels(main), kSecondMenuTop);
  });
}

TEST(MainLoop, StaysResponsiveWhileTheChatPageFloodsLargeRequestsAndEvents) {
  run_with_granted_origins(serve_chat_page, [&] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
      ASSERT_EQ(
          run_js(main.web_view(),
                 "window.heard = 0; window.pad = Array(500000).fill(0);"
                 "await NativeBridge.event.listen('chat:flood', () => ++heard); return true;"),
          "true");
      const StallMeter meter;
      // Requests of a megabyte each, half a million numbers, are parsed off the main loop, a
      // few at a time; those beyond what the page may have on their way wait in the page
      // until earlier ones are answered. Every one of them is parsed, hundreds of megabytes
      // in all, which a machine of two loaded cores takes well over half a minute for.
      constexpr gint64 kFloodSeconds = 180;
      const nlohmann::json versions =
          count_concurrent(main.web_view(), 300,
                           "NativeBridge.core.invoke('plugin:app|version', {pad})",
                           "() => 'made'", kFloodSeconds);
      EXPECT_GE(versions.value("made", 0), 8) << versions;
      EXPECT_EQ(versions.value("made", 0) + versions.value(kTooManyWaiting, 0), 300) << versions;
      // No event that large reaches a window.
      const std::string too_large = "the event payload is larger than 131072 bytes of JSON";
      const nlohmann::json emitted =
          count_concurrent(main.web_view(), 300, "NativeBridge.event.emit('chat:flood', pad)",
                           "() => 'made'", kFloodSeconds);
      EXPECT_GE(emitted.value(too_large, 0), 8) << emitted;
      EXPECT_EQ(emitted.value(too_large, 0) + emitted.value(kTooManyWaiting, 0), 300) << emitted;
      EXPECT_EQ(run_js(main.web_view(), "return heard;"), "0");
      std::cerr << "[ STALL    ] large requests and events: the main loop stalled "
                << meter.longest_ms() << " ms at most\n";
      EXPECT_LT(meter.longest_ms(), kStallBoundMs);
    });
  });
}

// No number of page calls may hold the loop for a second.
constexpr gint64 kLongestStallMs = 1000;

TEST(MainLoop, StaysResponsiveWhileAnUngrantedPageFloodsLargeRequests) {
  LoopbackServer server;
  add_page(server, "/page", "<!doctype html><title>ungranted</title>");
  server.start();
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(leave_start_page_for(main, server.origin() + "/page"));
    const std::string not_allowed = "Command plugin:app|version not allowed by ACL";
    const struct {
      const char* pad;
      int times;
      std::string outcome;
    } floods[] = {
        // Refused on the command's name alone: not one of their half a million numbers each
        // is parsed.
        {"Array(500000).fill(0)", 150, not_allowed},
        // Just under a megabyte of UTF-16 units: of euro signs, three megabytes of UTF-8
        // each, refused by their size before they cross into the program; and of a third as
        // many, just under a megabyte of UTF-8, each of which crosses.
        {"'\\u20ac'.repeat(1048500)", 600, "invalid bridge message: larger than 1048576 bytes"},
        {"'\\u20ac'.repeat(349500)", 600, not_allowed},
    };
    for (const auto& [pad, times, outcome] : floods) {
      ASSERT_EQ(run_js(main.web_view(), std::string("window.pad = ") + pad + "; return true;"),
                "true");
      const StallMeter meter;
      const nlohmann::json refused = count_concurrent(
          main.web_view(), times, "NativeBridge.core.invoke('plugin:app|version', {pad})");
      EXPECT_EQ(refused, (nlohmann::json{{outcome, times}})) << pad;
      std::cerr << "[ STALL    ] requests of " << pad
                << " from a page with no grant: the main loop stalled " << meter.longest_ms()
                << " ms at most\n";
      EXPECT_LT(meter.longest_ms(), kLongestStallMs) << pad;
    }
  });
}

}  // namespace
}  // namespace lumra::testing_support
