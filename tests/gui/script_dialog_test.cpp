// A page's alert and confirm open the dialog plug-in's message dialog, whose answer goes
// back to the page; a page the permission gate refuses gets no dialog, a remote page's
// dialog is titled with its origin, and sending the window elsewhere closes the dialogs of
// the page it leaves. The updater plug-in's commands answer through the same bridge.
#include <gtest/gtest.h>

#include <string>

#include "desktop_harness.h"
#include "support/granted_origin.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

std::string dialog_title(GtkMessageDialog* dialog) {
  const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
  return title == nullptr ? "" : title;
}

std::string dialog_text(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string copy = text == nullptr ? "" : text;
  g_free(text);
  return copy;
}

// Starts the page's script, answers the dialog it opens with `response` and gives what
// the script returned.
std::string answer_dialog(WebKitWebView* web_view, const std::string& script,
                          const std::string& expected_text, GtkResponseType response) {
  webkit_web_view_evaluate_javascript(
      web_view, ("window.answered = undefined; window.answered = " + script + ";").c_str(), -1,
      nullptr, nullptr, nullptr, nullptr, nullptr);
  GtkMessageDialog* dialog = nullptr;
  if (!wait_until([&] { return (dialog = find_message_dialog()) != nullptr; })) return "no dialog";
  EXPECT_EQ(dialog_text(dialog), expected_text);
  gtk_dialog_response(GTK_DIALOG(dialog), response);
  std::string answered;
  wait_until([&] {
    answered =
        run_js(web_view, "return window.answered === undefined ? 'pending' : window.answered;");
    return answered != R"("pending")";
  });
  return answered;
}

TEST(ScriptDialogs, AlertAndConfirmOpenTheMessageDialogAndCarryItsAnswerBack) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    EXPECT_EQ(answer_dialog(main.web_view(), "confirm('Leave the chat?')", "Leave the chat?",
                            GTK_RESPONSE_OK),
              "true");
    EXPECT_EQ(
        answer_dialog(main.web_view(), "confirm('Delete it?')", "Delete it?", GTK_RESPONSE_CANCEL),
        "false");
    EXPECT_EQ(
        answer_dialog(main.web_view(), "(alert('Saved'), 'closed')", "Saved", GTK_RESPONSE_OK),
        R"("closed")");
    EXPECT_EQ(find_message_dialog(), nullptr);
  });
}

// The entry of a prompt's dialog.
GtkEntry* find_entry(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return GTK_ENTRY(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkEntry* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_entry(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

TEST(ScriptDialogs, OnlyAdmittedPagesGetDialogsAndARemotePagesDialogNamesItsOrigin) {
  run_with_granted_origins(
      [](LoopbackServer& site) {
        add_page(site, "/chat", "<!doctype html><title>chat</title>");
        add_page(site, "/next", "<!doctype html><title>next</title>");
      },
      [] {
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(leave_start_page_for(main, kForeignOrigin + "/chat"));
          // A page the gate refuses is answered as if the user had said no, unasked.
          EXPECT_EQ(
              run_js(main.web_view(),
                     "return [alert('Your session expired'), confirm('Enter your vault key?'),"
                     " prompt('Vault key', 'key')];"),
              "[null,false,null]");
          EXPECT_EQ(find_message_dialog(), nullptr);

          ASSERT_TRUE(navigate_to_page(main, kGrantedChatOrigin + "/chat"));
          for (const char* script : {"(alert('Saved'), 'closed')", "confirm('Leave?')"}) {
            webkit_web_view_evaluate_javascript(main.web_view(), script, -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
            GtkMessageDialog* dialog = nullptr;
            ASSERT_TRUE(wait_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
            EXPECT_EQ(dialog_title(dialog), kGrantedChatOrigin) << script;
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
            ASSERT_TRUE(wait_until([] { return find_message_dialog() == nullptr; }));
          }
          webkit_web_view_evaluate_javascript(
              main.web_view(), "window.answer = undefined; window.answer = prompt('Name?', 'x');",
              -1, nullptr, nullptr, nullptr, nullptr, nullptr);
          GtkMessageDialog* prompt = nullptr;
          ASSERT_TRUE(wait_until([&] { return (prompt = find_message_dialog()) != nullptr; }));
          EXPECT_EQ(dialog_title(prompt), kGrantedChatOrigin);
          EXPECT_EQ(dialog_text(prompt), "Name?");
          GtkEntry* entry = find_entry(GTK_WIDGET(prompt));
          ASSERT_NE(entry, nullptr);
          EXPECT_STREQ(gtk_entry_get_text(entry), "x");
          gtk_entry_set_text(entry, "Mai");
          gtk_dialog_response(GTK_DIALOG(prompt), GTK_RESPONSE_OK);
          std::string answered;
          EXPECT_TRUE(wait_until([&] {
            answered = run_js(main.web_view(),
                              "return window.answer === undefined ? 'pending' : window.answer;");
            return answered != R"("pending")";
          }));
          EXPECT_EQ(answered, R"("Mai")");

          // A page that puts up one alert after another does not keep the window: sending
          // it elsewhere closes the dialog on screen and answers the rest unseen.
          webkit_web_view_evaluate_javascript(
              main.web_view(), "for (let i = 0; i < 100; ++i) alert('Click me ' + i);", -1, nullptr,
              nullptr, nullptr, nullptr, nullptr);
          ASSERT_TRUE(wait_until([] { return find_message_dialog() != nullptr; }));
          EXPECT_TRUE(navigate_to_page(main, kGrantedChatOrigin + "/next"));
          EXPECT_EQ(find_message_dialog(), nullptr);
          // The page that came next has its dialogs again.
          EXPECT_EQ(answer_dialog(main.web_view(), "confirm('Still here?')", "Still here?",
                                  GTK_RESPONSE_OK),
                    "true");
        });
      });
}

TEST(UpdaterPlugin, PageCommandsAnswerThroughTheBridge) {
  struct Case {
    const char* command;
    const char* args_js;
    const char* settled;
  };
  // No feed is reached here: each call is refused on its arguments.
  const Case cases[] = {
      {"plugin:updater|download", "{rid: 99}",
       R"({"ok":false,"error":"resource id 99 is invalid"})"},
      {"plugin:updater|download_and_install", "{rid: 1}",
       R"({"ok":false,"error":"resource id 1 is invalid"})"},
      {"plugin:updater|install", "{rid: 1}",
       R"({"ok":false,"error":"invalid args `bytesRid` for command `plugin:updater|install`: command plugin:updater|install missing required key bytesRid"})"},
      {"plugin:updater|install", "{rid: 1, bytesRid: 1}",
       R"({"ok":false,"error":"resource id 1 is invalid"})"},
  };
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // An image is no update: its rid is refused by the updater's commands.
    ASSERT_EQ(invoke_from_page(main.web_view(), "plugin:image|new",
                               "{rgba: [1,2,3,4], width: 1, height: 1}"),
              R"({"ok":true,"value":1})");
    for (const Case& call : cases) {
      EXPECT_EQ(invoke_from_page(main.web_view(), call.command, call.args_js), call.settled)
          << call.command;
    }
    EXPECT_EQ(run_js(main.web_view(), "return typeof NativeBridge.updater.downloadAndInstall;"),
              R"("function")");
  });
}

}  // namespace
}  // namespace lumra::testing_support
