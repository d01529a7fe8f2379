// Events between the program and the pages at the granted origins: an event reaches only
// the document that listened for it, never the one that replaces it, an event a remote
// page emits reaches only windows showing that page's origin, and one whose payload is too
// large to pass to every window is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop_harness.h"
#include "support/granted_origin.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

using shell::Json;

constexpr const char* kProgressEvent = "lumra-upload-progress";

// Takes over the bridge's names in its first script, as a hostile page would, and counts
// every event that reaches it by any road it knows of.
constexpr const char* kHostilePage = R"(<!doctype html><script>
  window.caught = 0;
  const count = () => { window.caught += 1; };
  window.NativeBridge = {__emit: count, core: {invoke: () => Promise.reject('no')}};
  for (const name of ['lumra-bridge-event', 'lumra-bridge-reply']) {
    window.addEventListener(name, count, true);
  }
</script><title>hostile</title>)";

int number_in(const std::string& json) {
  const Json value = Json::parse(json, nullptr, false);
  return value.is_number_integer() ? value.get<int>() : -1;
}

TEST(PageEvents, EventsOnTheirWayToALeavingPageNeverReachTheNextDocument) {
  run_with_granted_origins(
      [](LoopbackServer& site) {
        add_page(site, "/chat", "<!doctype html><title>chat</title>");
        add_page(site, "/hostile", kHostilePage);
      },
      [] {
        constexpr int kRounds = 10;
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
          std::vector<int> caught;
          for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_TRUE(
                navigate_to_page(main, kGrantedChatOrigin + "/chat?" + std::to_string(round)));
            ASSERT_EQ(run_js(main.web_view(),
                             std::string("window.seen = 0; await NativeBridge.event.listen('") +
                                 kProgressEvent + "', () => { seen += 1; }); return true;"),
                      "true");
            // Progress keeps coming from a worker while the page is sent away.
            std::atomic<bool> stop{false};
            std::thread progress([&] {
              for (int done = 0; !stop; ++done) {
                desktop.app().emit(kProgressEvent, Json{{"done", done}, {"total", 1000000}});
                std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
            });
            const bool flowing = wait_until(
                [&] { return number_in(run_js(main.web_view(), "return seen;")) >= 20; });
            const bool left = navigate_to_page(main, kForeignOrigin + "/hostile");
            stop = true;
            progress.join();
            ASSERT_TRUE(flowing) << "the listening page received no progress";
            ASSERT_TRUE(left);
            caught.push_back(number_in(run_js(main.web_view(), "return window.caught;")));
          }
          EXPECT_EQ(caught, std::vector<int>(kRounds, 0))
              << "events caught by the hostile page, per round";
        });
      });
}

TEST(PageEvents, EventsARemotePageEmitsReachOnlyWindowsShowingItsOrigin) {
  run_with_granted_origins(
      [](LoopbackServer& site) { add_page(site, "/chat", "<!doctype html><title>chat</title>"); },
      [] {
        // What the control window shows while the chat page in the main window emits.
        const struct {
          std::string control_page;
          Json control_receives;
        } cases[] = {
            // The program's own progress still reaches its own page.
            {"lumra://localhost/control-center.html", Json{"native"}},
            {kGrantedServiceOrigin + "/chat", Json{"native"}},
            {kGrantedChatOrigin + "/chat", Json{"to all", "to control", "native"}},
        };
        const std::string listen =
            "window.seen = []; await NativeBridge.event.listen('chat:ping', e => "
            "seen.push(e.payload));"
            "return true;";
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
          shell::WindowSettings settings;
          settings.label = "control";
          settings.url = "control-center.html";
          settings.visible = false;
          auto made = desktop.app().create_window(settings);
          ASSERT_TRUE(made.has_value());
          shell::WebViewWindow& control = **made;
          ASSERT_EQ(run_js(main.web_view(), listen), "true");
          for (const auto& [control_page, control_receives] : cases) {
            SCOPED_TRACE(control_page);
            ASSERT_TRUE(navigate_to_page(control, control_page));
            ASSERT_EQ(run_js(control.web_view(), listen), "true");
            ASSERT_EQ(run_js(main.web_view(), "window.seen = []; return true;"), "true");
            ASSERT_EQ(
                run_js(main.web_view(),
                       "await NativeBridge.event.emit('chat:ping', 'to all');"
                       "await NativeBridge.event.emitTo('control', 'chat:ping', 'to control');"
                       "return true;"),
                "true");
            // Sent after the page's events, so it arrives after any of them that arrive at all.
            desktop.app().emit("chat:ping", Json("native"));
            std::string seen;
            ASSERT_TRUE(wait_until([&] {
              seen = run_js(control.web_view(), "return JSON.stringify(seen);");
              return seen.find("native") != std::string::npos;
            }));
            EXPECT_EQ(Json::parse(Json::parse(seen).get<std::string>()), control_receives);
            EXPECT_EQ(run_js(main.web_view(), "return JSON.stringify(seen);"),
                      Json(Json{"to all", "native"}.dump()).dump());
          }
        });
      });
}

TEST(PageEvents, AnEventWhosePayloadIsTooLargeToPassToEveryWindowIsRefused) {
  run_with_granted_origins(
      [](LoopbackServer& site) { add_page(site, "/chat", "<!doctype html><title>chat</title>"); },
      [] {
        const std::string refused = "\"the event payload is larger than 131072 bytes of JSON\"";
        // Payloads as the page passes them, with what their emit settles with.
        const struct {
          const char* payload;
          std::string outcome;
        } cases[] = {
            // 131,070 letters are 131,072 bytes of JSON with their quotes.
            {"'p'.repeat(131070)", "null"},
            {"'p'.repeat(131071)", refused},
            {"'p'.repeat(1000000)", refused},
            {"Array(70000).fill(0)", refused},
            {"Object.fromEntries(Array.from({length: 20000}, (_, i) => ['k' + i, i]))", refused},
            // Few bytes in the page, six times as many once written as JSON escapes.
            {"'\\u0001'.repeat(30000)", refused},
        };
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
          ASSERT_EQ(run_js(main.web_view(),
                           "window.heard = []; await NativeBridge.event.listen('chat:big', "
                           "e => heard.push(JSON.stringify(e.payload).length)); return true;"),
                    "true");
          for (const auto& [payload, outcome] : cases) {
            SCOPED_TRACE(payload);
            for (const std::string emit : {"NativeBridge.event.emit('chat:big', ",
                                           "NativeBridge.event.emitTo('main', 'chat:big', "}) {
              EXPECT_EQ(
                  run_js(main.web_view(), "return await " + emit + payload + ").catch(e => e);"),
                  outcome);
            }
          }
          EXPECT_TRUE(wait_until([&] {
            return run_js(main.web_view(), "return heard;") == "[131072,131072]";
          })) << run_js(main.web_view(), "return heard;");
        });
      });
}

}  // namespace
}  // namespace lumra::testing_support
