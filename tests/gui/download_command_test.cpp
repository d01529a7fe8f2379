// The download command in the real program: its arguments as pages pass them, its key
// and box-id checks, and the vault's Inbox as the default folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "commands/transfer_commands.h"
#include "desktop_harness.h"
#include "support/box_server.h"
#include "support/folder_contents.h"

namespace lumra::testing_support {
namespace {

constexpr commands::CommandRow kDownloadCommands[] = {
    {"lumra_download_file", commands::Runs::Spawned, commands::download_file_command},
};

const std::string kKey(43, 'A');  // 32 zero bytes

// Each row pairs the object literal the page passes with the exact settled JSON it must get back.
// The first three rows fail while the arguments are decoded, so their refusals name the key and
// the command. The rest fail later checks: the key with a trailing "=" is not accepted as
// base64url, and the 42-character key decodes to the wrong length. The boxId with "../" or "?" is
// refused even though that row's key carries a leading space and a trailing newline.
TEST(DownloadCommand, ArgumentsKeyAndBoxIdAreCheckedBeforeAnyRequest) {
  BoxServer server;
  DesktopHarness desktop(kDownloadCommands);
  // Both values are JSON-encoded so they can be pasted into the page's object literals as quoted
  // string literals.
  const std::string dest = shell::Json(desktop.home().string()).dump();
  const std::string base = shell::Json(server.base_url()).dump();
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    const std::string refusal = R"({"ok":false,"error":"invalid args `)";
    const std::pair<std::string, std::string> calls[] = {
        {"{fileKeyB64url: 5, destDir: 5}",
         refusal + "boxId` for command `lumra_download_file`: command lumra_download_file "
                   "missing required key boxId\"}"},
        {"{boxId: 'abc', fileKeyB64url: 5}",
         refusal +
             R"(fileKeyB64url` for command `lumra_download_file`: invalid type: integer `5`, expected a string"})"},
        {"{boxId: 'abc', fileKeyB64url: 'x', destDir: 1}",
         refusal +
             R"(destDir` for command `lumra_download_file`: invalid type: integer `1`, expected a string"})"},
        {"{boxId: 'abc', fileKeyB64url: '" + kKey + "=', baseUrl: " + base + "}",
         R"({"ok":false,"error":"invalid fileKey base64url"})"},
        {"{boxId: 'abc', fileKeyB64url: '" + kKey.substr(1) + "', baseUrl: " + base + "}",
         R"({"ok":false,"error":"fileKey must be exactly 32 bytes"})"},
        {"{boxId: '../../other', fileKeyB64url: ' " + kKey + "\\n', destDir: " + dest +
             ", baseUrl: " + base + "}",
         R"({"ok":false,"error":"bad input: invalid boxId"})"},
        {"{boxId: 'abc?x=1', fileKeyB64url: '" + kKey + "', destDir: " + dest +
             ", baseUrl: " + base + "}",
         R"({"ok":false,"error":"bad input: invalid boxId"})"},
    };
    // A mismatch prints the arguments that produced it, so a failing row can be told apart from
    // the others.
    for (const auto& [args, settled] : calls) {
      EXPECT_EQ(invoke_from_page(main.web_view(), "lumra_download_file", args), settled) << args;
    }
  });
  // This is checked only after run returns, once every call has settled, so an empty log shows
  // that no check reached the network.
  EXPECT_TRUE(server.requests().empty());
}

// A destDir of only spaces counts as no folder here. The program then lays out HOME/Lumra/Inbox,
// and the Inbox must exist and stay empty even though the download itself fails.
TEST(DownloadCommand, WithoutAFolderTheVaultIsLaidOutForTheInbox) {
  DesktopHarness desktop(kDownloadCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // Port 9 of loopback answers nothing; the layout is made before the first request.
    const std::string settled =
        invoke_from_page(main.web_view(), "lumra_download_file",
                         "{boxId: 'abc', fileKeyB64url: '" + kKey +
                             "', destDir: '  ', baseUrl: 'https://127.0.0.1:9'}");
    // Only the prefix is compared, since the rest of the text depends on how the connection to
    // port 9 failed.
    EXPECT_TRUE(settled.starts_with(R"({"ok":false,"error":"network error: )")) << settled;
  });
  EXPECT_TRUE(std::filesystem::is_directory(desktop.home() / "Lumra" / "Inbox"));
  EXPECT_TRUE(names_in(desktop.home() / "Lumra" / "Inbox").empty());
}

}  // namespace
}  // namespace lumra::testing_support
