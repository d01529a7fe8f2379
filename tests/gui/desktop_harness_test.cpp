// The GUI tests' own harness fails loudly and says why: a page's script that outlives the
// wait for it, and a run at the granted origins that ends by an exception.
#include <gtest/gtest-spi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "support/granted_origin.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

TEST(DesktopHarness, AScriptThatOutlivesTheWaitIsAFailureNamingItAndItsLateAnswerHarmsNothing) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    std::string outcome;
    EXPECT_NONFATAL_FAILURE(
        outcome = run_js(main.web_view(),
                         "await new Promise(r => setTimeout(r, 3000)); return 'late';", 1),
        "did not answer within 1 s: await new Promise(r => setTimeout(r, 3000))");
    EXPECT_EQ(outcome, "timeout");
    // Its answer comes while this script waits longer, and lands where nothing is harmed.
    EXPECT_EQ(run_js(main.web_view(),
                     "await new Promise(r => setTimeout(r, 4000)); return 'after';"),
              R"("after")");
  });
}

// What a run at the granted origins reported to the test, caught here.
struct Reported {
  std::optional<std::string> skip;
  std::vector<std::string> failures;
};

Reported report_at_granted_origins(const std::function<void()>& body) {
  // The run inside reports through its own interceptor, which one of this thread's would
  // stand in front of.
  if (running_at_granted_origins()) {
    run_with_granted_origins([](LoopbackServer&) {}, body);
    return {};
  }
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run_with_granted_origins([](LoopbackServer&) {}, body);
  }
  Reported reported;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (result.skipped()) {
      reported.skip = result.message();
    } else {
      reported.failures.emplace_back(result.message());
    }
  }
  return reported;
}

// What ends the run inside is the test's failure, and says why: an exception's text,
// whether the exception comes from the body or from the program's loop, or, for a run that
// ended before it could report, how it ended and the end of its own test report. The run
// inside only ends so; the run outside reads what it reported.
struct EndingCase {
  const char* name;
  std::function<void()> body;
  std::vector<std::string> reported;
};

const EndingCase kEndingCases[] = {
    {"InTheBody", [] { throw std::runtime_error("the body gave up"); },
     {"the run at the granted origins ended by an exception: the body gave up"}},
    {"InTheProgramsLoop",
     [] {
       DesktopHarness desktop(kTestCommands);
       desktop.run([] { throw std::runtime_error("the scenario gave up"); });
     },
     {"the scenario ended by an exception: the scenario gave up"}},
    {"ByAnExit", [] { std::exit(3); },
     {"the run at the granted origins ended with exit code 3 before it reported; the end of "
      "its output:\n",
      "[ RUN      ] DesktopHarness/EndAtGrantedOrigins.IsAFailureThatSaysWhy/ByAnExit"}},
};

class EndAtGrantedOrigins : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EndAtGrantedOrigins, IsAFailureThatSaysWhy) {
  const Reported reported = report_at_granted_origins(GetParam().body);
  if (running_at_granted_origins()) return;
  if (reported.skip) GTEST_SKIP() << *reported.skip;
  ASSERT_EQ(reported.failures.size(), 1U) << ::testing::PrintToString(reported.failures);
  for (const std::string& text : GetParam().reported)
    EXPECT_THAT(reported.failures[0], ::testing::HasSubstr(text));
}

INSTANTIATE_TEST_SUITE_P(DesktopHarness, EndAtGrantedOrigins, ::testing::ValuesIn(kEndingCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace lumra::testing_support
