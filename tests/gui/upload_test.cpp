// The upload command in the real program: its arguments as pages pass them, the program's
// own transport rules, and progress events reaching every window.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "commands/transfer_commands.h"
#include "desktop_harness.h"
#include "services/transfer/transfer_client.h"
#include "support/box_server.h"

namespace lumra::testing_support {
namespace {

// The harness is built with this table alone, so a page can reach no command but
// lumra_upload_file; it runs as Spawned, like the bootstrap fetch of the GUI test commands.
constexpr commands::CommandRow kUploadCommands[] = {
    {"lumra_upload_file", commands::Runs::Spawned, commands::upload_file_command},
};

// Each call passes its arguments as the JavaScript object literal a page would write, and expects
// the exact JSON text that the page's promise settles to.
TEST(UploadCommand, ArgumentsAreTakenInOrderAndOnlyHttpsLeavesTheProgram) {
  BoxServer server;
  DesktopHarness desktop(kUploadCommands);
  const std::string file = (desktop.home() / "sent.txt").string();
  std::ofstream(file) << "hello";
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    const std::string refusal = R"({"ok":false,"error":"invalid args `)";
    // The arguments are checked in the order path, baseUrl, noCompress, socks5Proxy, and only the
    // first bad one is named. Each row fixes one more key so the next in line is reported. In the
    // fourth row, noCompress: null passes as absent, so the integer socks5Proxy is named. The last
    // two rows pass every type check and fail later: the file cannot be opened, and an empty proxy
    // string has no scheme.
    const std::pair<std::string, std::string> calls[] = {
        {"{noCompress: 'yes', socks5Proxy: 5}",
         refusal + "path` for command `lumra_upload_file`: command lumra_upload_file missing "
                   "required key path\"}"},
        {"{path: 'x', socks5Proxy: 5, baseUrl: 7}",
         refusal +
             R"(baseUrl` for command `lumra_upload_file`: invalid type: integer `7`, expected a string"})"},
        {"{path: 'x', socks5Proxy: 5, noCompress: 'yes'}",
         refusal +
             R"(noCompress` for command `lumra_upload_file`: invalid type: string \"yes\", expected a boolean"})"},
        {"{path: 'x', socks5Proxy: 5, noCompress: null}",
         refusal +
             R"(socks5Proxy` for command `lumra_upload_file`: invalid type: integer `5`, expected a string"})"},
        {"{path: '/nonexistent/file', baseUrl: 'https://127.0.0.1:9'}",
         R"x({"ok":false,"error":"I/O error: No such file or directory (os error 2)"})x"},
        {"{path: " + shell::Json(file).dump() + ", socks5Proxy: ''}",
         R"({"ok":false,"error":"network error: invalid proxy: Bad scheme"})"},
    };
    // Streaming `args` names the failing row, since every row calls the same command.
    for (const auto& [args, settled] : calls) {
      EXPECT_EQ(invoke_from_page(main.web_view(), "lumra_upload_file", args), settled) << args;
    }

    // The program's client speaks https only, so a plain http server hears nothing.
    const std::string settled =
        invoke_from_page(main.web_view(), "lumra_upload_file",
                         "{path: " + shell::Json(file).dump() +
                             ", baseUrl: " + shell::Json(server.base_url()).dump() + "}");
    // Only the prefix is pinned; the rest of the network error text is not compared.
    EXPECT_TRUE(settled.starts_with(R"({"ok":false,"error":"network error: )")) << settled;
  });
  // This is checked after run returns, once the page's calls have all settled.
  EXPECT_TRUE(server.requests().empty());
}

// Both windows must hear an event that is emitted once, from outside the GTK loop.
TEST(UploadCommand, ProgressEventsReachBothWindows) {
  DesktopHarness desktop(kUploadCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // The tray's "control" item opens the control-center window; it must exist before a listener
    // can be put in its page.
    desktop.tray().events.menu("control");
    shell::WebViewWindow* control = desktop.app().window("control");
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(wait_for_page(*control, "lumra://localhost/control-center.html"));
    // Each page keeps every progress payload in window.seen, and ends with "true" so run_js
    // confirms the listener was registered.
    const std::string listen =
        "window.seen = []; NativeBridge.event.listen('lumra-upload-progress', e => "
        "seen.push(e.payload));"
        "return true;";
    ASSERT_EQ(run_js(main.web_view(), listen), "true");
    ASSERT_EQ(run_js(control->web_view(), listen), "true");

    // As an upload's awaiting loop sends them: from a thread of its own.
    std::thread([&app = desktop.app()] {
      // The events object is built and used on this other thread, as an upload's loop would use
      // it.
      commands::ApplicationEvents events(app);
      // This sends done 1 of total 2, then done 2 of total 2; the second marks that both have
      // arrived.
      services::emit_transfer_progress(events, services::kUploadProgressEvent, 1, 2);
      services::emit_transfer_progress(events, services::kUploadProgressEvent, 2, 2);
    }).join();
    for (WebKitWebView* view : {main.web_view(), control->web_view()}) {
      std::string seen;
      // The poll waits for the second payload; the value run_js returns is itself a JSON string,
      // hence the escaped quotes.
      EXPECT_TRUE(wait_until([&] {
        seen = run_js(view, "return JSON.stringify(window.seen);");
        return seen.find("\\\"done\\\":2") != std::string::npos;
      })) << seen;
      // The exact text also proves the order, and that no event arrived twice.
      EXPECT_EQ(seen, R"("[{\"done\":1,\"total\":2},{\"done\":2,\"total\":2}]")");
    }
  });
}

}  // namespace
}  // namespace lumra::testing_support
