// A page's alert and confirm open the dialog plug-in's message dialog, whose answer goes
// back to the page; the updater plug-in's commands answer through the same bridge.
#include <gtest/gtest.h>

#include <string>

#include "desktop_harness.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

// The message dialog GTK shows, once there is one.
GtkMessageDialog* find_message_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window != nullptr; window = window->next) {
    if (GTK_IS_MESSAGE_DIALOG(window->data) && gtk_widget_get_visible(GTK_WIDGET(window->data))) {
      found = GTK_MESSAGE_DIALOG(window->data);
    }
  }
  g_list_free(toplevels);
  return found;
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
