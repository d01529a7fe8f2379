// A page's print(): the program's own pages and the chat page get a print dialog that
// belongs to their window, leaves the loop free and goes with the page; a page the gate
// refuses gets none.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/handlers.h"
#include "desktop_harness.h"
#include "support/granted_origin.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

// GTK's print dialogs on screen, WebKit's own among them.
std::vector<GtkWidget*> print_dialogs() {
  std::vector<GtkWidget*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window != nullptr; window = window->next) {
    auto* widget = GTK_WIDGET(window->data);
    if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "GtkPrintUnixDialog" &&
        gtk_widget_get_visible(widget)) {
      found.push_back(widget);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Cancels every print dialog that stays up for ten seconds, and counts it. Only one that runs
// a loop of its own, and holds the test's with it, stays that long: the test then goes on
// and fails instead of hanging.
class StuckPrintDialogs {
 public:
  StuckPrintDialogs() : timer_(g_timeout_add(100, check, this)) {}
  ~StuckPrintDialogs() { g_source_remove(timer_); }
  StuckPrintDialogs(const StuckPrintDialogs&) = delete;
  StuckPrintDialogs& operator=(const StuckPrintDialogs&) = delete;

  [[nodiscard]] int cancelled() const { return cancelled_; }

 private:
  static gboolean check(gpointer data) {
    auto* self = static_cast<StuckPrintDialogs*>(data);
    const gint64 now = g_get_monotonic_time();
    for (GtkWidget* dialog : print_dialogs()) {
      const gint64 seen = self->first_seen_.emplace(dialog, now).first->second;
      if (now - seen < 10 * G_USEC_PER_SEC) continue;
      ++self->cancelled_;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    return G_SOURCE_CONTINUE;
  }

  guint timer_;
  std::map<GtkWidget*, gint64> first_seen_;
  int cancelled_ = 0;
};

// The page's print() returned, when it did.
std::string print_from(WebKitWebView* web_view) {
  return run_js(web_view, "print(); return 'returned';");
}

constexpr const char* kReturned = R"("returned")";

TEST(Print, AnUngrantedLoopbackPageOpensNoPrintDialog) {
  LoopbackServer remote;
  add_page(remote, "/page", "<!doctype html><title>remote</title><p>text");
  remote.start();
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    StuckPrintDialogs stuck;
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(leave_start_page_for(main, remote.origin() + "/page"));
    EXPECT_EQ(print_from(main.web_view()), kReturned);
    EXPECT_TRUE(print_dialogs().empty());
    EXPECT_EQ(stuck.cancelled(), 0);
  });
}

TEST(Print, TheChatPagesPrintDialogBelongsToItsWindowAndGoesWithThePage) {
  run_with_granted_origins(
      [](LoopbackServer& site) {
        add_page(site, "/chat", "<!doctype html><title>chat</title><p>chat");
        add_page(site, "/next", "<!doctype html><title>next</title><p>next");
      },
      [] {
        DesktopHarness desktop(kTestCommands);
        desktop.run([&] {
          StuckPrintDialogs stuck;
          shell::WebViewWindow& main = desktop.main_window();
          ASSERT_TRUE(leave_start_page_for(main, kGrantedChatOrigin + "/chat"));
          // print() returns at once, with the dialog over the page's window, titled with
          // its origin; asking again brings no second one.
          EXPECT_EQ(print_from(main.web_view()), kReturned);
          EXPECT_EQ(print_from(main.web_view()), kReturned);
          ASSERT_EQ(print_dialogs().size(), 1U);
          GtkWidget* dialog = print_dialogs().front();
          EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), main.gtk_window());
          EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))),
                    kGrantedChatOrigin + " \u2014 Print");

          // The page leaves, and its dialog goes.
          ASSERT_TRUE(navigate_to_page(main, kGrantedChatOrigin + "/next"));
          EXPECT_TRUE(wait_until([] { return print_dialogs().empty(); }));

          // The program's own page prints too; its window closing takes the dialog along.
          auto control = desktop.app().create_window(app::control_center_settings());
          ASSERT_TRUE(control.has_value());
          ASSERT_TRUE(wait_for_page(**control, "lumra://localhost/control-center.html"));
          EXPECT_EQ(print_from((*control)->web_view()), kReturned);
          ASSERT_EQ(print_dialogs().size(), 1U);
          EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(print_dialogs().front())),
                    (*control)->gtk_window());
          EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(print_dialogs().front()))),
                    "Print");
          (*control)->close();
          EXPECT_TRUE(wait_until([&] { return desktop.app().window("control") == nullptr; }));
          EXPECT_TRUE(wait_until([] { return print_dialogs().empty(); }));

          // One left open when the program quits goes with it.
          EXPECT_EQ(print_from(main.web_view()), kReturned);
          EXPECT_EQ(print_dialogs().size(), 1U);
          EXPECT_EQ(stuck.cancelled(), 0);
        });
        EXPECT_TRUE(print_dialogs().empty());
      });
}

}  // namespace
}  // namespace lumra::testing_support
