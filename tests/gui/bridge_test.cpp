// The command bridge in a real web view: local calls reach the dispatcher and come back,
// every refusal has its exact text, and neither a remote page nor a frame inside a local
// page ever reaches the dispatcher.
#include <gtest/gtest.h>

#include <thread>

#include "desktop_harness.h"
#include "support/loopback_server.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

// One page-side call: the command name, its arguments as JavaScript source, and the exact JSON the
// invoke promise settles to.
struct CallCase {
  const char* command;
  const char* args_js;
  const char* settled;  // the promise's outcome as JSON text
};

TEST(Bridge, LocalPageCallsAreAnsweredWithValuesOrExactRefusals) {
  // Rows show that unknown or differently cased keys are dropped and that absent optional keys
  // come back as null. Missing, wrongly typed or bytes-shaped arguments are refused with the first
  // bad key named, and an array is treated like an object with no keys. Command names match
  // exactly, with no trimming or case folding. A plugin command is refused or allowed by the ACL.
  const CallCase cases[] = {
      {"lumra_echo_inline", "{title: 'T', note: null, flag: true, Title: 'ignored'}",
       R"({"ok":true,"value":{"title":"T","note":null,"flag":true}})"},
      {"lumra_echo_spawned", "{title: 'from a thread', note: 'n'}",
       R"({"ok":true,"value":{"title":"from a thread","note":"n","flag":null}})"},
      {"lumra_echo_inline", "{}",
       R"({"ok":false,"error":"invalid args `title` for command `lumra_echo_inline`: command lumra_echo_inline missing required key title"})"},
      {"lumra_echo_inline", "[1, 2]",
       R"({"ok":false,"error":"invalid args `title` for command `lumra_echo_inline`: command lumra_echo_inline missing required key title"})"},
      {"lumra_echo_inline", "{title: 5}",
       R"({"ok":false,"error":"invalid args `title` for command `lumra_echo_inline`: invalid type: integer `5`, expected a string"})"},
      {"lumra_echo_spawned", "{title: 'T', flag: 'yes'}",
       R"({"ok":false,"error":"invalid args `flag` for command `lumra_echo_spawned`: invalid type: string \"yes\", expected a boolean"})"},
      {"lumra_echo_inline", "new Uint8Array([1, 2])",
       R"({"ok":false,"error":"invalid args `title` for command `lumra_echo_inline`: command lumra_echo_inline expected a value for key title but the IPC call used a bytes payload"})"},
      {"lumra_echo_inlin", "{title: 'T'}",
       R"({"ok":false,"error":"Command lumra_echo_inlin not found"})"},
      {"lumra_echo_inline ", "{title: 'T'}",
       R"({"ok":false,"error":"Command lumra_echo_inline  not found"})"},
      {"Lumra_echo_inline", "{title: 'T'}",
       R"({"ok":false,"error":"Command Lumra_echo_inline not found"})"},
      {"", "{}", R"({"ok":false,"error":"Command  not found"})"},
      {"plugin:dialog|message", "{}",
       R"({"ok":false,"error":"Command plugin:dialog|message not allowed by ACL"})"},
      {"plugin:notification|is_permission_granted", "{}", R"({"ok":true,"value":true})"},
  };
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    // Calls start only once the local start page has loaded, so they run from the local origin
    // these rows assume.
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    for (const CallCase& call : cases) {
      // The rows share one test, so each failure names its command.
      EXPECT_EQ(invoke_from_page(main.web_view(), call.command, call.args_js), call.settled)
          << call.command;
    }
  });
}

TEST(Bridge, EventsEmittedFromAnyThreadReachThePage) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // The listener is installed before anything is emitted; the script returns true so its setup
    // can be asserted.
    ASSERT_EQ(run_js(main.web_view(),
                     "window.seen = []; NativeBridge.event.listen('lumra-upload-progress', e => "
                     "seen.push(e.payload));"
                     "return true;"),
              "true");
    // The emit runs on a separate thread and is joined before waiting, so the event must reach the
    // page from off the UI thread.
    std::thread([&app = desktop.app()] {
      app.emit("lumra-upload-progress", shell::Json{{"done", 1}, {"total", 3}});
    }).join();
    std::string seen;
    // Delivery is asynchronous, so window.seen is polled until it stops being the empty list.
    // run_js hands back its result as JSON text, hence the quoted "[]".
    ASSERT_TRUE(wait_until([&] {
      seen = run_js(main.web_view(), "return JSON.stringify(window.seen);");
      return seen != R"("[]")";
    }));
    // Exactly one event arrived, with its payload object unchanged.
    EXPECT_EQ(seen, R"("[{\"done\":1,\"total\":3}]")");
  });
}

TEST(Bridge, RemotePageIsRefusedAndCannotNavigateIntoTheLocalOrigin) {
  LoopbackServer server;
  add_page(server, "/chat", "<!doctype html><title>remote</title>");
  server.start();
  // The echo counter is shared state, so it is zeroed before this test counts calls.
  test_commands().echo_calls = 0;
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    // The plain-HTTP loopback page is a remote origin as far as the bridge is concerned.
    ASSERT_TRUE(leave_start_page_for(main, server.origin() + "/chat"));

    // Local commands, a bootstrap command and a plugin command all get the same ACL refusal from a
    // remote page.
    for (const char* command :
         {"lumra_echo_inline", "lumra_fetch_bootstrap", "plugin:notification|notify"}) {
      EXPECT_EQ(
          invoke_from_page(main.web_view(), command, "{title: 'T'}"),
          std::string(R"({"ok":false,"error":"Command )") + command + R"( not allowed by ACL"})");
    }
    // The refusal comes before dispatch: the echo command never ran.
    EXPECT_EQ(test_commands().echo_calls, 0);

    // A link into the local origin is not followed.
    EXPECT_EQ(
        run_js(main.web_view(), "location.href = 'lumra://localhost/index.html'; return true;"),
        "true");
    // The call made right after the navigation attempt still comes from the remote page and is
    // refused.
    EXPECT_EQ(invoke_from_page(main.web_view(), "lumra_echo_inline", "{title: 'T'}"),
              R"({"ok":false,"error":"Command lumra_echo_inline not allowed by ACL"})");
    ASSERT_TRUE(wait_for_page(main, server.origin()));
    EXPECT_TRUE(main.committed_uri().starts_with(server.origin()));
  });
}

TEST(Bridge, HostilePageMessagesAreRefusedAndTheProgramCarriesOn) {
  LoopbackServer server;
  add_page(server, "/chat", "<!doctype html><title>remote</title>");
  server.start();
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(leave_start_page_for(main, server.origin() + "/chat"));
    // The page speaks to the relay directly, as a hostile page would.
    const std::string send_raw =
        "const reply = new Promise(resolve => window.addEventListener('lumra-bridge-reply', e => "
        "resolve(e.detail),"
        "                                                             {once: true}));"
        "window.dispatchEvent(new CustomEvent('lumra-bridge-request', {detail: text}));"
        "return await reply;";
    const struct {
      std::string message;
      std::string reply;
    } hostile[] = {
        {"const deep = '['.repeat(200000) + ']'.repeat(200000);"
         "const text = '{\"id\":' + deep + ',\"cmd\":\"lumra_echo_inline\",\"args\":{}}';",
         R"("{\"id\":null,\"ok\":false,\"error\":\"invalid bridge message\"}")"},
        // Refused with its id, before it crosses into the program.
        {"const text = JSON.stringify({id: 1, cmd: 'lumra_echo_inline', args: 'a'.repeat(2 * 1024 "
         "* 1024)});",
         R"("{\"id\":1,\"ok\":false,\"error\":\"invalid bridge message: larger than 1048576 bytes\"}")"},
    };
    for (const auto& [message, reply] : hostile) {
      // The reply is the relay's reply text returned as a JSON string, hence the escaped quotes.
      EXPECT_EQ(run_js(main.web_view(), message + send_raw), reply);
    }
    // Arguments are not even read before the gate refuses the call.
    EXPECT_EQ(
        run_js(main.web_view(),
               "const text = JSON.stringify({id: 2, cmd: 'lumra_echo_inline', bytes: [256]});" +
                   send_raw),
        R"("{\"id\":2,\"ok\":false,\"error\":\"Command lumra_echo_inline not allowed by ACL\"}")");
    // After the hostile messages, the normal invoke path still answers, with the expected ACL
    // refusal.
    EXPECT_EQ(invoke_from_page(main.web_view(), "lumra_echo_inline", "{title: 'T'}"),
              R"({"ok":false,"error":"Command lumra_echo_inline not allowed by ACL"})");
  });
}

TEST(Bridge, ACallFromAPageWithNoGrantIsRefusedWhateverItsArgumentsHold) {
  LoopbackServer server;
  add_page(server, "/chat", "<!doctype html><title>remote</title>");
  server.start();
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(leave_start_page_for(main, server.origin() + "/chat"));
    // The arguments are never parsed, so nothing in them keeps the call from its answer.
    for (const char* args : {R"({x: '\ud800'})", R"({'\udc00': 1})"}) {
      EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:app|version", args),
                R"({"ok":false,"error":"Command plugin:app|version not allowed by ACL"})")
          << args;
    }
  });
}

TEST(Bridge, FrameInsideALocalPageCannotReachTheDispatcher) {
  // The framed page tries every road to the native side and reports what it found.
  LoopbackServer server;
  // The framed page comes from the loopback origin. It reports whether the bridge object and the
  // message handler are visible to it, tries to fire a request event on its parent, and posts what
  // it found back to the parent.
  add_page(server, "/frame", R"(<!doctype html><script>
      var report = {bridge: typeof window.NativeBridge, handler: typeof (window.webkit && window.webkit.messageHandlers
                    && window.webkit.messageHandlers.lumraBridge)};
      try {
        parent.dispatchEvent(new CustomEvent('lumra-bridge-request',
            {detail: JSON.stringify({id: 1, cmd: 'lumra_echo_inline', args: {title: 'from frame'}})}));
        report.dispatch = 'sent';
      } catch (e) { report.dispatch = 'blocked'; }
      parent.postMessage(JSON.stringify(report), '*');
    </script>)");
  server.start();
  // Zeroed so the final count shows exactly which calls reached the dispatcher.
  test_commands().echo_calls = 0;
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // The parent is local and the frame is remote, so calling parent.dispatchEvent across origins
    // throws, which the frame records as 'blocked'.
    const std::string report = run_js(main.web_view(),
                                      "return await new Promise(resolve => {"
                                      "  window.addEventListener('message', e => resolve(e.data));"
                                      "  const frame = document.createElement('iframe');"
                                      "  frame.src = '" +
                                          server.origin() +
                                          "/frame';"
                                          "  document.body.appendChild(frame);"
                                          "});");
    EXPECT_EQ(report,
              R"("{\"bridge\":\"undefined\",\"handler\":\"undefined\",\"dispatch\":\"blocked\"}")");
    // A call of the page itself still goes through, and it is the only one that arrived.
    EXPECT_EQ(invoke_from_page(main.web_view(), "lumra_echo_inline", "{title: 'top'}"),
              R"({"ok":true,"value":{"title":"top","note":null,"flag":null}})");
    // One echo call in total: only the page's own call reached the dispatcher.
    EXPECT_EQ(test_commands().echo_calls, 1);
  });
}

TEST(Bridge, EveryRequestWhoseIdCanBeReadIsAnsweredWithThatId) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // The page speaks to the relay directly, as a hostile page would, and settles on the
    // first reply that is not to one of the start page's own calls, whose ids are numbers.
    const std::string send_raw =
        "const reply = new Promise(resolve => window.addEventListener('lumra-bridge-reply',"
        "  function heard(event) {"
        "    const answer = JSON.parse(event.detail);"
        "    if (typeof answer.id === 'number') return;"
        "    window.removeEventListener('lumra-bridge-reply', heard);"
        "    resolve(answer);"
        "  }));"
        "window.dispatchEvent(new CustomEvent('lumra-bridge-request', {detail: text}));"
        "const answer = await reply;"
        "return {sameId: answer.id === id, ok: answer.ok, answer: answer.ok ? answer.value : "
        "answer.error};";
    // A successful echo as seen through send_raw: the reply carries the request's own id and the
    // echoed title.
    const std::string echoed =
        R"({"sameId":true,"ok":true,"answer":{"title":"T","note":null,"flag":null}})";
    const struct {
      const char* request;
      std::string outcome;
    } cases[] = {
        {"const id = 'late'; const text = JSON.stringify({cmd: 'lumra_echo_inline', args: "
         "{title: 'T'}, pad: 'p'.repeat(2048), id});",
         echoed},
        {"const id = 'x'.repeat(65); const text = JSON.stringify({id, cmd: "
         "'lumra_echo_inline', args: {title: 'T'}});",
         echoed},
        // No UTF-8 text holds a lone surrogate: the request cannot be read, its id can.
        {"const id = 'k\\ud800'; const text = JSON.stringify({id, cmd: 'lumra_echo_inline', "
         "args: {title: 'T'}});",
         R"({"sameId":true,"ok":false,"answer":"invalid bridge message"})"},
    };
    for (const auto& [request, outcome] : cases) {
      // Each failure prints the request script that caused it.
      EXPECT_EQ(run_js(main.web_view(), request + send_raw), outcome) << request;
    }
  });
}

}  // namespace
}  // namespace lumra::testing_support
