/*
 * Exercises the call check of app_capability(). A caller is described by its window label, its
 * page address and whether it is the main frame; the check decides whether the call is refused, or
 * whether it goes to the command dispatcher or to a plug-in. Case tables pin the routing and the
 * exact refusal text, and a sweep confirms that every grant holds from each granted window and
 * page. A full list pins the granted names, and is_local_page_url is checked on its own. The local
 * start page and one service address serve as the reference callers throughout.
 */
#include "lumra/manifest/capability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumra::manifest {
namespace {

constexpr std::string_view kStartPage = "lumra://localhost/index.html";
// A service page on the granted remote host, which may call only granted plug-in commands.
constexpr std::string_view kChatPage = "https://chat.lumra.chat/";

// The outcome as one text: where the call goes, or the refusal's message.
std::string outcome(std::string_view command, std::string_view window, std::string_view url, bool main_frame) {
  // check_call yields either a CallTarget or a CallRefusal, and every case below is compared
  // through the one string built here.
  const auto checked = app_capability().check_call(command, Caller{window, url, main_frame});
  // A refusal is reported by its message, such as "Command x not allowed by ACL", so a table entry
  // names the refusal in the shell's own words.
  if (!checked) return checked.error().message();
  // Dispatcher targets carry the whole command name as the page sent it.
  if (checked->kind == CallTarget::Kind::Dispatcher) return "dispatch " + std::string(checked->command);
  // Plug-in targets carry the name split at the prefix and the bar: "plugin:dialog|open" comes
  // back as plugin "dialog" and command "open", printed as "plugin dialog open".
  return "plugin " + std::string(checked->plugin) + " " + std::string(checked->command);
}

TEST(CheckCall, DecidesByCommandWindowAndPage) {
  // The cases show the rules together. A local main frame reaches the dispatcher with any name,
  // even an unknown one, but a subframe or a look-alike origin is refused. Plug-in grants hold
  // only for windows labelled exactly "main" or "control", and only for https pages whose host is
  // a lumra.chat subdomain matched byte for byte. An uppercase host, a port, a trailing dot, the
  // bare apex or another scheme is refused, while user info before the host is accepted.
  const struct {
    const char* command;
    const char* window;
    std::string_view url;
    bool main_frame;
    // Either the routing as outcome() prints it or the refusal message.
    const char* expected;
  } cases[] = {
      // Local pages reach the dispatcher with any name, in any window, without a grant.
      {"lumra_fetch_bootstrap", "main", kStartPage, true, "dispatch lumra_fetch_bootstrap"},
      {"lumra_list_vault", "control", "lumra://localhost/control-center.html?x#y", true, "dispatch lumra_list_vault"},
      {"lumra_desktop_info", "main", "lumra://localhost", true, "dispatch lumra_desktop_info"},
      {"no_such_command", "main", kStartPage, true, "dispatch no_such_command"},
      {"lumra_notify", "other", kStartPage, true, "dispatch lumra_notify"},
      // ...but only from the main frame of a document on the local origin.
      {"lumra_fetch_bootstrap", "main", kStartPage, false, "Command lumra_fetch_bootstrap not allowed by ACL"},
      {"lumra_fetch_bootstrap", "main", "lumra://localhostile/index.html", true,
       "Command lumra_fetch_bootstrap not allowed by ACL"},
      {"lumra_fetch_bootstrap", "main", "lumra://other/index.html", true,
       "Command lumra_fetch_bootstrap not allowed by ACL"},
      {"lumra_fetch_bootstrap", "main", "", true, "Command lumra_fetch_bootstrap not allowed by ACL"},
      // Remote pages never reach the application's commands.
      {"lumra_upload_file", "main", kChatPage, true, "Command lumra_upload_file not allowed by ACL"},
      {"lumra_keystore_get", "control", "https://chat.lumra.chat/app", true,
       "Command lumra_keystore_get not allowed by ACL"},
      {"no_such_command", "main", kChatPage, true, "Command no_such_command not allowed by ACL"},
      // Granted plug-in commands: local and service pages, windows "main" and "control" only.
      {"plugin:window|is_visible", "main", kChatPage, true, "plugin window is_visible"},
      {"plugin:window|is_visible", "control", kChatPage, true, "plugin window is_visible"},
      {"plugin:window|is_visible", "main", kStartPage, true, "plugin window is_visible"},
      {"plugin:window|is_visible", "Main", kChatPage, true, "Command plugin:window|is_visible not allowed by ACL"},
      {"plugin:window|is_visible", "main2", kChatPage, true, "Command plugin:window|is_visible not allowed by ACL"},
      {"plugin:window|is_visible", "other", kStartPage, true, "Command plugin:window|is_visible not allowed by ACL"},
      {"plugin:window|is_visible", "", kChatPage, true, "Command plugin:window|is_visible not allowed by ACL"},
      // A subframe of a local page is judged by its address and has no grant.
      {"plugin:window|is_visible", "main", kStartPage, false, "Command plugin:window|is_visible not allowed by ACL"},
      {"plugin:dialog|open", "main", kStartPage, true, "plugin dialog open"},
      {"plugin:dialog|save", "main", kChatPage, true, "plugin dialog save"},
      {"plugin:dialog|message", "main", kStartPage, true, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:dialog|message", "main", kChatPage, true, "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:updater|download_and_install", "main", kChatPage, true, "plugin updater download_and_install"},
      {"plugin:notification|notify", "control", "https://chat.lumra.chat/", true, "plugin notification notify"},
      {"plugin:window|close", "main", kStartPage, true, "Command plugin:window|close not allowed by ACL"},
      {"plugin:nope|x", "main", kStartPage, true, "Command plugin:nope|x not allowed by ACL"},
      {"plugin:window|is_visible|x", "main", kStartPage, true,
       "Command plugin:window|is_visible|x not allowed by ACL"},
      // Which remote addresses hold the grant.
      {"plugin:event|emit", "main", "https://a.b.c.lumra.chat/deep/path", true, "plugin event emit"},
      {"plugin:event|emit", "main", "https://lumra.chat/", true, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "http://chat.lumra.chat/", true, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "wss://chat.lumra.chat/", true, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://example.com/", true, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://evillumra.chat/", true, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://lumra.chat.example.com/", true,
       "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://chat.lumra.chat:8443/", true,
       "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://chat.lumra.chat@example.com/", true,
       "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://example.com\\.lumra.chat/", true,
       "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://example.com%2F.lumra.chat/", true,
       "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://chat.lumra.chat./", true, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://CHAT.lumra.chat/", true, "Command plugin:event|emit not allowed by ACL"},
      {"plugin:event|emit", "main", "https://user@chat.lumra.chat/", true, "plugin event emit"},
      // Query and fragment make no difference.
      {"plugin:event|emit", "main", "https://chat.lumra.chat/?next=https://example.com/#top", true,
       "plugin event emit"},
      {"plugin:event|emit", "main", "https://example.com/?https://chat.lumra.chat/", true,
       "Command plugin:event|emit not allowed by ACL"},
  };
  // Each failure names the command, the window and the page, and marks subframe callers.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.command, c.window, c.url, c.main_frame), c.expected)
        << c.command << " in " << c.window << " from " << c.url << (c.main_frame ? "" : " (subframe)");
  }
}

TEST(CheckCall, GrantsEveryListedCommandFromEachGrantedPlaceAndWindow) {
  // Grants per plug-in. They sum to 115, the size of the full list checked in the next test.
  const std::map<std::string, std::size_t> expected_counts{
      {"app", 8},           {"dialog", 2}, {"event", 4},  {"image", 5},    {"menu", 22},   {"notification", 17},
      {"path", 8},          {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 28},
  };
  // Incremented once per successful check. The key is the plug-in name the target reports, not the
  // prefix of the grant's text.
  std::map<std::string, std::size_t> counts;
  for (const CommandGrant& grant : app_capability().allowed_commands) {
    // Two windows times three pages give six main-frame checks per grant.
    for (const std::string_view window : {"main", "control"}) {
      // The third page is a deeper subdomain with a path, so each grant must also hold beyond the
      // single service host.
      for (const std::string_view url : {kStartPage, kChatPage, std::string_view("https://x.y.lumra.chat/p")}) {
        const auto checked = app_capability().check_call(grant.command, Caller{window, url, true});
        // ASSERT stops the test at the first refusal, so the counts are compared only when every
        // check passed.
        ASSERT_TRUE(checked.has_value()) << grant.command << " in " << window << " from " << url;
        EXPECT_EQ(checked->kind, CallTarget::Kind::Plugin);
        ++counts[std::string(checked->plugin)];
      }
    }
  }
  // Each grant adds six increments, so integer division gives the number of grants. For example,
  // dialog's two grants leave 12, which divides to 2.
  for (auto& [plugin, count] : counts) count /= 6;
  EXPECT_EQ(counts, expected_counts);
  // No application commands are declared alongside the plug-in grants.
  EXPECT_FALSE(app_capability().app_commands_declared);
}

// The granted commands as the permission grant lists them, by plug-in. The app plug-in's
// version query is named by role only there; "shell_version" is our shell's name for it.
// A misspelt grant would silently lock pages out of a command, an extra one would open
// a command to every service page.
TEST(AppCapability, GrantsExactlyTheListedCommands) {
  // The order within each plug-in does not matter here, because the joined names are sorted before
  // the comparison.
  const std::pair<std::string_view, std::vector<std::string_view>> listed_by_plugin[] = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"dialog", {"open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  std::vector<std::string> listed;
  for (const auto& [plugin, commands] : listed_by_plugin) {
    for (const std::string_view command : commands) {
      // Rebuilt into the form the grant uses: "plugin:" + "path" + "|" + "join" gives
      // "plugin:path|join".
      listed.push_back("plugin:" + std::string(plugin) + "|" + std::string(command));
    }
  }
  // The count guards the table itself against a lost or added entry: 8 + 2 + 4 + 5 + 22 + 17 + 8 +
  // 1 + 12 + 4 + 4 + 28 = 115.
  ASSERT_EQ(listed.size(), 115u);
  // std::string compares by bytes, so "plugin:app|shell_version" sorts before
  // "plugin:app|supports_multiple_windows".
  std::ranges::sort(listed);

  // Kept in the grant list's own order and not sorted. The equality below therefore also requires
  // allowed_commands to be stored ascending with no duplicates.
  std::vector<std::string> granted;
  for (const CommandGrant& grant : app_capability().allowed_commands) {
    granted.emplace_back(grant.command);
    // Every grant is expected to carry exactly three entries.
    EXPECT_EQ(grant.entries.size(), 3u) << grant.command;
  }
  // Ascending by bytes, each name once, the same names and no others.
  EXPECT_EQ(granted, listed);
}

// Both refusal kinds open with "Command <name>" and differ only in the ending. The name is quoted
// as given, plug-in form included.
TEST(CallRefusal, ReadsAsTheShellReportsIt) {
  EXPECT_EQ((CallRefusal{CallRefusal::Kind::NotAllowedByAcl, "lumra_upload_file"}.message()),
            "Command lumra_upload_file not allowed by ACL");
  // A not-found refusal reads the same for an application name and for a plug-in name, as the next
  // check shows.
  EXPECT_EQ((CallRefusal{CallRefusal::Kind::CommandNotFound, "lumra_nope"}.message()), "Command lumra_nope not found");
  EXPECT_EQ((CallRefusal{CallRefusal::Kind::CommandNotFound, "plugin:menu|new"}.message()),
            "Command plugin:menu|new not found");
}

TEST(IsLocalPageUrl, AcceptsOnlyTheLocalOrigin) {
  const struct {
    std::string_view url;
    bool local;
  } cases[] = {
      {"lumra://localhost", true},
      {"lumra://localhost/", true},
      {"lumra://localhost/control-center.html", true},
      {"lumra://localhost?panel=1", true},
      {"lumra://localhost#top", true},
      {"lumra://localhost.example.com/", false},
      {"lumra://localhost:8080/", false},
      {"lumra://LOCALHOST/", false},
      {"LUMRA://localhost/", false},
      {"lumra:localhost/", false},
      {"https://localhost/", false},
      {"http://localhost/lumra://localhost/", false},
      {"", false},
  };
  // The address is printed with any failing case.
  for (const auto& c : cases) EXPECT_EQ(is_local_page_url(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace lumra::manifest
