// The chat page as the program meets it in use: at the granted origins, over TLS the web
// view trusts, a page reaches the page commands the grant names and none of the program's
// own; the same page at an origin the grant does not name reaches neither, and neither
// does the error page shown for a chat page that failed to load. What the page leaves in
// WebKit's keeping does not outlive the program's run when it could serve the page itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "desktop_harness.h"
#include "lumra/manifest/deployment.h"
#include "support/granted_origin.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

TEST(ChatPage, OnlyTheServiceOriginsReachTheGrantedCommandsAndNoneTheProgramsOwn) {
  run_with_granted_origins(
      [](LoopbackServer& site) { add_page(site, "/chat", "<!doctype html><title>chat</title>"); },
      [] {
        const std::string version =
            R"({"ok":true,"value":")" + std::string(manifest::kVersion) + "\"}";
        const struct {
          std::string origin;
          std::string version_reply;
        } cases[] = {
            {kGrantedChatOrigin, version},
            {kGrantedServiceOrigin, version},
            {kForeignOrigin,
             R"({"ok":false,"error":"Command plugin:app|version not allowed by ACL"})"},
        };
        test_commands().echo_calls = 0;
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
          for (const auto& [origin, version_reply] : cases) {
            SCOPED_TRACE(origin);
            // The page loads only when the web view trusts its certificate for that name.
            ASSERT_TRUE(navigate_to_page(main, origin + "/chat"));
            EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:app|version", "{}"), version_reply);
            EXPECT_EQ(invoke_from_page(main.web_view(), "lumra_echo_inline", "{title: 'T'}"),
                      R"({"ok":false,"error":"Command lumra_echo_inline not allowed by ACL"})");
          }
        });
        EXPECT_EQ(test_commands().echo_calls, 0);
      });
}

// Promises a page of 1 MiB and ends the connection after `sent` bytes of it.
void add_broken_page(LoopbackServer& site, const std::string& path, std::size_t sent) {
  site.http.Get(path, [sent](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1024 * 1024, "text/html",
                                  [sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0 && sent > 0) {
                                      const std::string part(sent, ' ');
                                      sink.write(part.data(), part.size());
                                    }
                                    // Going no further ends the connection short of the length
                                    // promised.
                                    return false;
                                  });
  });
}

TEST(ChatPage, TheErrorPageOfAFailedChatLoadReachesNoGrantedCommand) {
  const struct {
    std::string path;
    std::size_t sent;
  } cases[] = {{"/no-body", 0}, {"/half-body", 64 * 1024}};
  run_with_granted_origins(
      [&](LoopbackServer& site) {
        add_page(site, "/chat", "<!doctype html><title>chat</title>");
        for (const auto& [path, sent] : cases) add_broken_page(site, path, sent);
      },
      [&] {
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          shell::WebViewWindow& main = desktop.main_window();
          for (const auto& broken : cases) {
            SCOPED_TRACE(broken.path);
            ASSERT_TRUE(navigate_to_page(main, kGrantedChatOrigin + "/chat"));
            ASSERT_EQ(invoke_from_page(main.web_view(), "plugin:app|version", "{}"),
                      R"({"ok":true,"value":")" + std::string(manifest::kVersion) + "\"}");
            main.navigate(kGrantedChatOrigin + broken.path);
            // WebKit shows its error page in place of the page, a document at about:blank.
            ASSERT_TRUE(wait_until([&] {
              return webkit_web_view_is_loading(main.web_view()) == FALSE &&
                     run_js(main.web_view(), "return location.href;") == R"("about:blank")";
            }));
            EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:app|version", "{}"),
                      R"({"ok":false,"error":"Command plugin:app|version not allowed by ACL"})");
          }
        });
      });
}

// A chat page that registers a service worker, which answers every later load of a page
// at the origin itself; the server counts the loads that reach it.
void serve_chat_page_with_worker(LoopbackServer& site, std::atomic<int>& pages_served) {
  site.http.Get("/chat", [&pages_served](const httplib::Request&, httplib::Response& response) {
    ++pages_served;
    response.set_content("<!doctype html><title>chat</title>", "text/html");
  });
  site.http.Get("/sw.js", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "self.addEventListener('install', () => self.skipWaiting());"
        "self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));"
        "self.addEventListener('fetch', e => { if (e.request.mode === 'navigate')"
        "  e.respondWith(new Response('<!doctype html><title>worker</title>',"
        "    {headers: {'Content-Type': 'text/html'}})); });",
        "text/javascript");
  });
}

TEST(ChatPage, AServiceWorkerItRegisteredIsGoneWhenTheProgramStartsAgain) {
  std::atomic<int> pages_served{0};
  run_with_granted_origins(
      [&](LoopbackServer& site) { serve_chat_page_with_worker(site, pages_served); },
      [&] {
        const std::string chat = kGrantedChatOrigin + "/chat";
        std::shared_ptr<TempDir> home;
        {
          DesktopHarness first(kTestCommands);
          home = first.home_folder();
          first.run([&] {
            shell::WebViewWindow& main = first.main_window();
            ASSERT_TRUE(leave_start_page_for(main, chat));
            ASSERT_EQ(run_js(main.web_view(),
                             "localStorage.setItem('kept', 'yes');"
                             "await navigator.serviceWorker.register('/sw.js', {scope: '/'});"
                             "await navigator.serviceWorker.ready; return true;"),
                      "true");
            // While the program runs, the worker serves the page, which keeps its grant.
            ASSERT_TRUE(navigate_to_page(main, chat));
            ASSERT_EQ(run_js(main.web_view(), "return document.title;"), R"("worker")");
          });
        }
        DesktopHarness again(home, kTestCommands);
        again.run([&] {
          shell::WebViewWindow& main = again.main_window();
          const int served = pages_served;
          // At once, while the clearing may still be under way: the page waits for it.
          ASSERT_TRUE(navigate_to_page(main, chat));
          EXPECT_EQ(run_js(main.web_view(), "return document.title;"), R"("chat")");
          EXPECT_EQ(pages_served, served + 1);
          EXPECT_EQ(run_js(main.web_view(),
                           "return (await navigator.serviceWorker.getRegistrations()).length;"),
                    "0");
          // What else the page keeps stays.
          EXPECT_EQ(run_js(main.web_view(), "return localStorage.getItem('kept');"), R"("yes")");
        });
      });
}

// Pages whose script never gives its web process back: a loop without end, and one alert
// after another. Their load never ends.
void serve_hanging_pages(LoopbackServer& site) {
  add_page(site, "/chat", "<!doctype html><title>chat</title>");
  add_page(site, "/loop", "<!doctype html><title>loop</title><script>for (;;) {}</script>");
  add_page(site, "/alerts",
           "<!doctype html><title>alerts</title><script>for (;;) alert('again')</script>");
}

// Sends the window to a page that then holds its web process.
bool hold_window_with(shell::WebViewWindow& window, const std::string& url) {
  window.navigate(url);
  if (!wait_until([&] { return window.committed_uri() == url; })) return false;
  if (url.ends_with("/alerts")) return wait_until([] { return find_message_dialog() != nullptr; });
  // The loop starts as the page's only script is parsed, right after the commit.
  (void)wait_until([] { return false; }, 1);
  return true;
}

TEST(ChatPage, ThePageOfAWindowTheProgramNavigatesCannotHoldItsWindow) {
  run_with_granted_origins(serve_hanging_pages, [] {
    DesktopHarness desktop(kTestCommands);
    desktop.run([&] {
      shell::WebViewWindow& main = desktop.main_window();
      ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
      const std::string chat = kGrantedChatOrigin + "/chat";
      for (const char* hanging : {"/loop", "/alerts"}) {
        // Back to the chat page at the same origin, as the control center opens it, and to
        // the program's own start page.
        for (const std::string& target : {chat, std::string("lumra://localhost/index.html")}) {
          SCOPED_TRACE(std::string(hanging) + " to " + target);
          ASSERT_TRUE(hold_window_with(main, kGrantedChatOrigin + hanging));
          main.navigate(target);
          ASSERT_TRUE(wait_for_page(main, target));
          EXPECT_EQ(run_js(main.web_view(), "return location.href;"), shell::Json(target).dump());
          EXPECT_EQ(find_message_dialog(), nullptr);
        }
      }
      // The chat page that follows has its grant as before.
      ASSERT_TRUE(navigate_to_page(main, chat));
      EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:app|version", "{}"),
                R"({"ok":true,"value":")" + std::string(manifest::kVersion) + "\"}");
    });
  });
}

// What the page's promise of the call settles with, as the page's JSON text: {ok, value}
// or {ok, error}, or "unsettled" when it does not settle within a generous bound.
std::string settled(WebKitWebView* web_view, const std::string& call) {
  const std::string text =
      run_js(web_view, "return JSON.stringify(await Promise.race([" + call +
                           ".then(v => ({ok: true, value: v}), e => ({ok: false, error: e})),"
                           "new Promise(r => setTimeout(() => r('unsettled'), 10000))]));");
  const shell::Json settled_text = shell::Json::parse(text, nullptr, false);
  return settled_text.is_string() ? settled_text.get<std::string>() : text;
}

TEST(ChatPage, ACallHoldingALoneSurrogateIsAnsweredAsAnyOther) {
  run_with_granted_origins(
      [](LoopbackServer& site) { add_page(site, "/chat", "<!doctype html><title>chat</title>"); },
      [] {
        const std::string lone =
            R"({"ok":false,"error":"invalid bridge message: a text in it holds a lone UTF-16 surrogate"})";
        const struct {
          const char* call;
          std::string outcome;
        } cases[] = {
            {R"(NativeBridge.core.invoke('plugin:app|version', {x: '\ud800'}))", lone},
            {R"(NativeBridge.core.invoke('plugin:app|version', {'\udc00': 1}))", lone},
            {R"(NativeBridge.event.emit('chat:x', 'a\udc00b'))", lone},
            {R"(NativeBridge.core.invoke('plugin:app|version\ud800'))",
             R"({"ok":false,"error":"invalid bridge message"})"},
            // A pair is a character like any other.
            {R"(NativeBridge.core.invoke('plugin:app|version', {x: '\ud83d\ude00'}))",
             R"({"ok":true,"value":")" + std::string(manifest::kVersion) + "\"}"},
        };
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
          for (const auto& [call, outcome] : cases) {
            EXPECT_EQ(settled(main.web_view(), call), outcome) << call;
          }
        });
      });
}

}  // namespace
}  // namespace lumra::testing_support
