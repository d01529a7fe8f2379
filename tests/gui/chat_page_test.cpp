// The chat page as the program meets it in use: at the granted origins, over TLS the web
// view trusts, a page reaches the page commands the grant names and none of the program's
// own; the same page at an origin the grant does not name reaches neither.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumra::testing_support
