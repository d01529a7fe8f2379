// Notifications reach a real notification server on the private session bus: the
// plug-in's command and the page's standard web notifications alike. A page lists, closes
// and hears the actions of its own notifications, by the server's ids, while it stays. The
// chat page's texts and its notifications on their way are bounded, even when the server
// never answers.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "notification_server.h"
#include "support/granted_origin.h"
#include "support/loopback_server.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

// Runs the scenario in the real program on its start page, with a notification server on
// the session bus.
void on_the_start_page(
    const std::function<void(NotificationServer&, shell::WebViewWindow&)>& scenario) {
  // The server is made inside run and goes out of scope before run returns, so its destructor
  // answers any held Notify calls and gives up the name while the harness still runs.
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    NotificationServer server;
    // Until the name-acquired callback has set owned, the program's Notify calls could go to
    // another owner of the name, or to none.
    ASSERT_TRUE(wait_until([&] { return server.owned(); }));
    shell::WebViewWindow& main = desktop.main_window();
    // The scenario starts only once the start page has loaded, so its first command meets a page
    // that can answer.
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    scenario(server, main);
  });
}

TEST(Notifications, PluginCommandAndWebNotificationsReachTheServer) {
  on_the_start_page([&](NotificationServer& server, shell::WebViewWindow& main) {
    // invoke_from_page gives back the settled envelope as JSON text; notify settles with null and
    // does not carry the server's id.
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:notification|notify",
                               "{options: {title: 'Upload done', body: 'a.pdf'}}"),
              R"({"ok":true,"value":null})");
    // Notify reaches the server asynchronously, so the test polls for it; the server records it as
    // app, summary and body joined by "|", with the app name the program sends.
    ASSERT_TRUE(wait_until([&] { return server.received().size() == 1; }));
    EXPECT_EQ(server.received()[0], "Lumra|Upload done|a.pdf");

    // The permission is asked for before the Notification is built; on the program's own page the
    // answer is "granted", as the foreign-page test also shows.
    EXPECT_EQ(run_js(main.web_view(),
                     "await Notification.requestPermission();"
                     "new Notification('From the page', {body: 'web'}); return true;"),
              "true");
    ASSERT_TRUE(wait_until([&] { return server.received().size() == 2; }));
    EXPECT_EQ(server.received()[1], "Lumra|From the page|web");
  });
}

// Each case pairs a command and its arguments, written as JavaScript, with the exact envelope text
// it must settle with.
TEST(Notifications, EveryPluginCommandAnswersWithARealOrANeutralValue) {
  struct Case {
    const char* command;
    const char* args_js;
    const char* settled;
  };
  // The cases run in this order on one page, so get_active comes first, before the page has shown
  // anything, and the later ones see what the earlier ones sent.
  const Case cases[] = {
      // Before the page has shown any.
      {"plugin:notification|get_active", "{}", R"({"ok":true,"value":[]})"},
      {"plugin:notification|show", "{options: {title: 'Shown', body: 'one'}}",
       R"({"ok":true,"value":null})"},
      {"plugin:notification|batch",
       "{notifications: [{title: 'First', body: 'a'}, {title: 'Second', body: 'b'}]}",
       R"({"ok":true,"value":null})"},
      {"plugin:notification|batch", "{notifications: [{title: 'Never'}, 5]}",
       R"({"ok":false,"error":"invalid args `notifications` for command `plugin:notification|batch`: expected a list of objects"})"},
      {"plugin:notification|batch", "{notifications: Array(65).fill({title: 'Flood'})}",
       R"({"ok":false,"error":"invalid args `notifications` for command `plugin:notification|batch`: expected a list of at most 64 notifications"})"},
      {"plugin:notification|permission_state", "{}", R"({"ok":true,"value":"granted"})"},
      {"plugin:notification|request_permission", "{}", R"({"ok":true,"value":"granted"})"},
      {"plugin:notification|check_permissions", "{}",
       R"({"ok":true,"value":{"display":"granted"}})"},
      {"plugin:notification|get_pending", "{}", R"({"ok":true,"value":[]})"},
      {"plugin:notification|list_channels", "{}", R"({"ok":true,"value":[]})"},
      {"plugin:notification|create_channel", "{id: 'chat', name: 'Chat'}",
       R"({"ok":true,"value":null})"},
      {"plugin:notification|delete_channel", "{id: 'chat'}", R"({"ok":true,"value":null})"},
      {"plugin:notification|cancel", "{notifications: [1]}", R"({"ok":true,"value":null})"},
      {"plugin:notification|remove_active", "{notifications: [{id: 1}]}",
       R"({"ok":true,"value":null})"},
      {"plugin:notification|register_action_types", "{types: []}", R"({"ok":true,"value":null})"},
      {"plugin:notification|register_action_types", "{types: [{id: 'm', actions: [{id: 1}]}]}",
       R"({"ok":false,"error":"invalid args `types` for command `plugin:notification|register_action_types`: expected a list of at most 32 action types, each an id with at most 8 actions of an id and a title"})"},
      {"plugin:notification|register_listener", "{event: 'actionPerformed'}",
       R"({"ok":true,"value":null})"},
      {"plugin:notification|remove_listener", "{event: 'actionPerformed'}",
       R"({"ok":true,"value":null})"},
  };
  on_the_start_page([&](NotificationServer& server, shell::WebViewWindow& main) {
    // Each call settles before the next starts, so the server receives notifications in the order
    // of the cases.
    for (const Case& call : cases) {
      EXPECT_EQ(invoke_from_page(main.web_view(), call.command, call.args_js), call.settled)
          << call.command;
    }
    // The page namespace reaches the same server.
    EXPECT_EQ(
        run_js(main.web_view(),
               "return await NativeBridge.notification.notify({title: 'Namespace', body: 'ns'});"),
        "null");
    // Four in all: "Shown", "First" and "Second" from the accepted batch, then "Namespace"; both
    // refused batches send none of their items, "Never" included.
    ASSERT_TRUE(wait_until([&] { return server.received().size() == 4; }));
    EXPECT_EQ(server.received(),
              (std::vector<std::string>{"Lumra|Shown|one", "Lumra|First|a", "Lumra|Second|b",
                                        "Lumra|Namespace|ns"}));
  });
}

TEST(Notifications, APageListsClosesAndHearsTheActionsOfItsOwnNotificationsOnly) {
  on_the_start_page([&](NotificationServer& server, shell::WebViewWindow& main) {
    // Polls get_active until its answer is exactly the expected text, then reports the last answer
    // on failure and returns the result so the caller can choose ASSERT or EXPECT.
    const auto active_is = [&](const std::string& expected) {
      std::string active;
      const bool held = wait_until([&] {
        active = invoke_from_page(main.web_view(), "plugin:notification|get_active", "{}");
        return active == expected;
      });
      EXPECT_TRUE(held) << active;
      return held;
    };

    // The listener and the action types are registered before either notify, so the first
    // notification, which names actionTypeId 'message', is sent with its actions.
    ASSERT_EQ(
        run_js(main.web_view(),
               "window.actions = [];"
               "await NativeBridge.notification.onAction(a => window.actions.push(a));"
               "await NativeBridge.notification.registerActionTypes([{id: 'message', actions:"
               "  [{id: 'reply', title: 'Reply'}, {id: 'mute', title: 'Mute'}]}]);"
               "await NativeBridge.notification.notify({title: 'Mai', body: 'hello',"
               "  actionTypeId: 'message'});"
               "await NativeBridge.notification.notify({title: 'Upload done', body: 'a.pdf'});"
               "return true;"),
        "true");
    ASSERT_TRUE(wait_until([&] { return server.received().size() == 2; }));
    // Actions reach the server flattened into key, label pairs; the second notification names no
    // action type, so its list is empty.
    EXPECT_EQ(server.actions(),
              (std::vector<std::vector<std::string>>{{"reply", "Reply", "mute", "Mute"}, {}}));
    // Ids 1 and 2 are the server's own, since it numbers each Notify by how many it has received.
    ASSERT_TRUE(active_is(R"({"ok":true,"value":[{"id":1,"title":"Mai","body":"hello"},)"
                          R"({"id":2,"title":"Upload done","body":"a.pdf"}]})"));

    // Only an action the notification offered reaches the page, and only for its own
    // notifications; the last pick arrives after the others would have.
    server.user_picks(1, "delete");
    // Notification 2 offers no actions at all, so "reply" on it must not reach the page, and 99 is
    // no notification of this page.
    server.user_picks(2, "reply");
    server.user_picks(99, "reply");
    server.user_picks(1, "reply");
    // Once anything has arrived, the exact comparison below is safe: the only valid pick was
    // emitted last, so any pick wrongly passed on would already be in the array.
    ASSERT_TRUE(wait_until(
        [&] { return run_js(main.web_view(), "return window.actions.length;") != "0"; }));
    EXPECT_EQ(
        nlohmann::json::parse(run_js(main.web_view(), "return window.actions;")),
        nlohmann::json::parse(
            R"([{"actionId":"reply","notification":{"id":1,"title":"Mai","body":"hello"}}])"));

    // The page closes its own notifications, by the server's ids; other ids close nothing.
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:notification|remove_active",
                               "{notifications: [{id: 2}, {id: 77}]}"),
              R"({"ok":true,"value":null})");
    // Id 77 belongs to no notification of the page; it is skipped without an error, and
    // remove_active still settles with null.
    EXPECT_TRUE(active_is(R"({"ok":true,"value":[{"id":1,"title":"Mai","body":"hello"}]})"));
    // One the user closes leaves the list as well.
    server.user_closes(1);
    // A close by the user, sent as a NotificationClosed signal, takes notification 1 out of the
    // list without any CloseNotification call.
    EXPECT_TRUE(active_is(R"({"ok":true,"value":[]})"));
    // The server records only CloseNotification calls, so the user's close of 1 is absent, and 77
    // was never sent on to it.
    EXPECT_EQ(server.closed(), std::vector<guint32>{2});

    // The next document in the window neither lists nor closes the notifications of the
    // page before it.
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:notification|notify",
                               "{options: {title: 'Left behind', body: ''}}"),
              R"({"ok":true,"value":null})");
    // Two notifications have reached the server so far, so this one is numbered 3.
    ASSERT_TRUE(active_is(R"({"ok":true,"value":[{"id":3,"title":"Left behind","body":""}]})"));
    // Only the query differs, yet the window loads a new document, and the list is kept per
    // document.
    ASSERT_TRUE(navigate_to_page(main, "lumra://localhost/index.html?again"));
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:notification|get_active", "{}"),
              R"({"ok":true,"value":[]})");
    EXPECT_EQ(invoke_from_page(main.web_view(), "plugin:notification|remove_active",
                               "{notifications: [{id: 3}]}"),
              R"({"ok":true,"value":null})");
    // The new document's request for id 3 did not reach the server: closed still holds only 2.
    EXPECT_EQ(server.closed(), std::vector<guint32>{2});
  });
}

TEST(Notifications, ForeignPageIsDeniedWebNotifications) {
  // This origin is not one of the granted ones, so its page is refused web notifications.
  LoopbackServer remote;
  add_page(remote, "/chat", "<!doctype html><title>remote</title>");
  remote.start();
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    NotificationServer server;
    ASSERT_TRUE(wait_until([&] { return server.owned(); }));
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(leave_start_page_for(main, remote.origin() + "/chat"));

    // run_js gives back JSON text, hence the quotes around denied.
    EXPECT_EQ(run_js(main.web_view(), "return await Notification.requestPermission();"),
              R"("denied")");
    // Building a Notification while denied does not throw, and the permission stays denied
    // afterwards.
    EXPECT_EQ(run_js(main.web_view(),
                     "new Notification('From a foreign page', {body: 'remote'});"
                     "return Notification.permission;"),
              R"("denied")");

    // The program's own page still may. Its notification travels the same connection
    // after the foreign one would have, so arriving alone it shows that none was sent.
    main.navigate("lumra://localhost/index.html");
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    EXPECT_EQ(run_js(main.web_view(),
                     "const answer = await Notification.requestPermission();"
                     "new Notification('From the page', {body: 'web'}); return answer;"),
              R"("granted")");
    // Waiting for the first arrival and then matching a single-item list is enough, given the
    // ordering on the one connection.
    ASSERT_TRUE(wait_until([&] { return !server.received().empty(); }));
    EXPECT_EQ(server.received(), std::vector<std::string>{"Lumra|From the page|web"});
  });
}

// Builds the failure envelope; dumping the text as JSON quotes and escapes it, so the result
// matches invoke_from_page's output character for character.
std::string refused(const std::string& text) {
  return R"({"ok":false,"error":)" + shell::Json(text).dump() + "}";
}

// A standard web notification of the page, and what became of it: "shown" or "closed".
std::string web_notification(WebKitWebView* web_view, const std::string& title_js) {
  // Settles with whichever of show or close fires first, so a notification the program refuses to
  // pass on is seen as "closed" rather than hanging.
  return run_js(web_view,
                "await Notification.requestPermission();"
                "return await new Promise(settle => { const shown = new Notification(" +
                    title_js +
                    ", {body: 'web'});"
                    "shown.onshow = () => settle('shown'); shown.onclose = () => settle('closed'); "
                    "});");
}

TEST(Notifications, AChatPagesTextsAndNotificationsOnTheirWayAreBounded) {
  run_with_granted_origins(
      [](LoopbackServer& site) { add_page(site, "/chat", "<!doctype html><title>chat</title>"); },
      [] {
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          NotificationServer server;
          ASSERT_TRUE(wait_until([&] { return server.owned(); }));
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
          const std::string null = R"({"ok":true,"value":null})";
          // The limits are checked on both sides of each bound: a 1024-byte title and an 8192-byte
          // body pass, while 1025 and 8193 bytes are refused, naming the field that failed.
          const struct {
            const char* command;
            std::string args_js;
            std::string settled;
          } cases[] = {
              {"plugin:notification|notify",
               "{options: {title: 'T'.repeat(1024), body: 'B'.repeat(8192)}}", null},
              {"plugin:notification|notify", "{options: {title: 'T'.repeat(1025)}}",
               refused("invalid args `options.title` for command `plugin:notification|notify`: "
                       "longer than 1024 bytes")},
              {"plugin:notification|show", "{options: {title: 'T', body: 'B'.repeat(8193)}}",
               refused("invalid args `options.body` for command `plugin:notification|show`: "
                       "longer than 8192 bytes")},
              // None of a batch goes when one of it is refused.
              {"plugin:notification|batch",
               "{notifications: [{title: 'Not sent'}, {title: 'T'.repeat(600000)}]}",
               refused("invalid args `notifications[1].title` for command "
                       "`plugin:notification|batch`: longer than 1024 bytes")},
          };
          // Only the first case reaches the server; each refusal comes back before anything is
          // sent.
          for (const auto& call : cases) {
            EXPECT_EQ(invoke_from_page(main.web_view(), call.command, call.args_js), call.settled)
                << call.command << " " << call.args_js;
          }
          // A standard notification whose title is over the bound closes instead of being shown;
          // the count of 1 + 64 later confirms that it never reached the server.
          EXPECT_EQ(web_notification(main.web_view(), "'T'.repeat(1025)"), R"("closed")");
          ASSERT_TRUE(wait_until([&] { return server.received().size() == 1; }));
          // The accepted notification arrives whole, neither title nor body cut short.
          EXPECT_EQ(server.received()[0],
                    "Lumra|" + std::string(1024, 'T') + "|" + std::string(8192, 'B'));

          // A server that never answers: the page's notifications on their way stop at the
          // bound, its standard ones as well, and none is sent beyond it.
          server.hold_replies();
          const std::string on_their_way =
              "too many notifications on their way to the desktop: wait for earlier ones to be "
              "shown (at most 64)";
          // All 70 notify calls start together while no reply comes back; the result maps each
          // outcome to its count: 64 under "made" and 6 with the bound's message.
          EXPECT_EQ(nlohmann::json::parse(count_concurrent_outcomes(
                        main.web_view(), 70,
                        "NativeBridge.notification.notify({title: 'Held', body: 'b'})")),
                    (nlohmann::json{{"made", 64}, {on_their_way, 6}}));
          // With 64 already on their way, a standard notification is also stopped at the bound and
          // settles "closed".
          EXPECT_EQ(web_notification(main.web_view(), "'Web'"), R"("closed")");
          // 1 + 64: the long notification from before plus the held ones; neither the 6 refused
          // calls nor the standard notification reached the server.
          ASSERT_TRUE(wait_until([&] { return server.received().size() == 1 + 64; }));
          // Once the server answers, the page notifies again.
          server.answer_held();
          // Polled, because the program may take a while to see the replies; calls refused before
          // then send nothing, and the loop stops at the first success, so exactly one "Again" is
          // sent.
          EXPECT_TRUE(wait_until([&] {
            return invoke_from_page(main.web_view(), "plugin:notification|notify",
                                    "{options: {title: 'Again'}}") == null;
          }));
          EXPECT_EQ(web_notification(main.web_view(), "'Web again'"), R"("shown")");
          // 1 + 64 + 2: "Again" and "Web again" are the two new ones, and the standard
          // notification, sent last, is the last one received.
          ASSERT_TRUE(wait_until([&] { return server.received().size() == 1 + 64 + 2; }));
          EXPECT_EQ(server.received().back(), "Lumra|Web again|web");
        });
      });
}

}  // namespace
}  // namespace lumra::testing_support
