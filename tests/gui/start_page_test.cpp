// The start page in the real web view, against test bodies of the two commands it calls.
#include <gtest/gtest.h>

#include "desktop_harness.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

constexpr const char* kConnecting = "Đang kết nối...";
constexpr const char* kReady = "Sẵn sàng";
constexpr const char* kFailed = "Không thể kết nối. Vui lòng thử lại.";

// What the page shows: the status text, whether it is an error, and the two buttons.
struct PageState {
  std::string status;
  bool error = false;
  bool login_disabled = false;
  bool retry_hidden = false;

  bool operator==(const PageState&) const = default;
};

PageState read_state(shell::WebViewWindow& window) {
  const std::string text = run_js(window.web_view(), R"(
      const status = document.getElementById('status');
      return JSON.stringify([status.textContent, status.classList.contains('err'),
                             document.getElementById('btn-login').disabled,
                             document.getElementById('btn-retry').classList.contains('hidden')]);)");
  const shell::Json state = shell::Json::parse(shell::Json::parse(text).get<std::string>());
  return PageState{state[0].get<std::string>(), state[1].get<bool>(), state[2].get<bool>(), state[3].get<bool>()};
}

std::ostream& operator<<(std::ostream& out, const PageState& state) {
  return out << "{" << state.status << ", error " << state.error << ", login disabled " << state.login_disabled
             << ", retry hidden " << state.retry_hidden << "}";
}

bool wait_for_state(shell::WebViewWindow& window, const PageState& expected) {
  return wait_until([&] { return read_state(window) == expected; });
}

void reset_commands(bool fetch_succeeds, bool open_succeeds) {
  test_commands().fetch_succeeds = fetch_succeeds;
  test_commands().open_succeeds = open_succeeds;
  test_commands().fetch_calls = 0;
  test_commands().open_calls = 0;
}

void click(shell::WebViewWindow& window, const std::string& id) {
  (void)run_js(window.web_view(), "document.getElementById('" + id + "').click(); return true;");
}

TEST(StartPage, SuccessfulFetchOpensTheChatOnceByItself) {
  reset_commands(true, true);
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    ASSERT_TRUE(wait_until([] { return test_commands().open_calls == 1; }));
    EXPECT_EQ(test_commands().fetch_calls, 1);
    EXPECT_GE(test_commands().opened_at - test_commands().fetch_answered_at, 900 * G_TIME_SPAN_MILLISECOND);
    // Opening: the open step succeeded, so the page waits for the navigation.
    EXPECT_EQ(read_state(main), (PageState{kConnecting, false, true, true}));
    // Watch past another timer's length: nothing opens the chat a second time.
    ASSERT_EQ(run_js(main.web_view(), "await new Promise(resolve => setTimeout(resolve, 1500)); return true;"), "true");
    EXPECT_EQ(test_commands().open_calls, 1);
    EXPECT_EQ(test_commands().fetch_calls, 1);
  });
}

TEST(StartPage, FailedFetchOffersRetryAndRetryConnectsAgain) {
  reset_commands(false, true);
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    ASSERT_TRUE(wait_for_state(main, PageState{kFailed, true, true, false}));
    EXPECT_EQ(test_commands().open_calls, 0);
    // The command's own error text is shown nowhere.
    EXPECT_EQ(run_js(main.web_view(), "return document.body.textContent.includes('refused');"), "false");

    test_commands().fetch_succeeds = true;
    click(main, "btn-retry");
    ASSERT_TRUE(wait_until([] { return test_commands().open_calls == 1; }));
    EXPECT_EQ(test_commands().fetch_calls, 2);
  });
}

TEST(StartPage, SignInWhileReadyCancelsTheTimerAndFailedOpenOffersBothButtons) {
  reset_commands(true, false);
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    // Clicks sign-in in the same turn in which the page shows "ready", long before its
    // timer could fire; a second open call would come from that timer.
    ASSERT_EQ(run_js(main.web_view(), R"(
        const status = document.getElementById('status');
        const login = document.getElementById('btn-login');
        if (status.textContent !== 'Sẵn sàng') {
          await new Promise(resolve => new MutationObserver((records, observer) => {
            if (status.textContent === 'Sẵn sàng') { observer.disconnect(); resolve(); }
          }).observe(status, {childList: true, characterData: true, subtree: true}));
        }
        login.click();
        return true;)"),
              "true");
    ASSERT_TRUE(wait_for_state(main, PageState{kFailed, true, false, false}));
    // Outlast the cancelled timer inside the page, then count.
    ASSERT_EQ(run_js(main.web_view(), "await new Promise(resolve => setTimeout(resolve, 1500)); return true;"), "true");
    EXPECT_EQ(test_commands().open_calls, 1);
    EXPECT_EQ(test_commands().fetch_calls, 1);

    test_commands().open_succeeds = true;
    click(main, "btn-login");
    ASSERT_TRUE(wait_until([] { return test_commands().open_calls == 2; }));
    EXPECT_EQ(read_state(main), (PageState{kConnecting, false, true, false}));
  });
}

TEST(StartPage, PanelOneSwitchesToTheControlCenter) {
  struct PanelCase {
    const char* query;
    bool switches;
  };
  // A switching case always follows one that stays, so the control-center address it
  // waits for is new.
  const PanelCase cases[] = {
      {"?panel=1", true},  {"?panel=true", false},       {"?panel=1&panel=0", true},
      {"?panel=01", false}, {"?panel=", false},          {"?panel=0&panel=1", false},
  };
  reset_commands(false, false);
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    for (const PanelCase& panel : cases) {
      const std::string address = std::string("lumra://localhost/index.html") + panel.query;
      main.navigate(address);
      if (panel.switches) {
        EXPECT_TRUE(wait_for_page(main, "lumra://localhost/control-center.html")) << panel.query;
        continue;
      }
      // The redirect comes before anything else the page does, so a page at this address
      // that has run its fetch step has not redirected.
      EXPECT_TRUE(wait_until([&] { return main.committed_uri() == address && read_state(main).status == kFailed; }))
          << panel.query;
      EXPECT_EQ(main.committed_uri(), address);
    }
  });
}

}  // namespace
}  // namespace lumra::testing_support
