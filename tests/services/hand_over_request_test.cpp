// The launch tokens a later start passes to the running program of its home.
#include "services/instance/hand_over_request.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::services {
namespace {

TEST(HandOverRequest, ReadsOnlyWholeLinesOfPrintableTokensWithinTheBound) {
  const std::string longest(kMaxLaunchTokenBytes, 'x');
  struct Case {
    const char* name;
    std::string text;
    LaunchTokens read;
  };
  const Case cases[] = {
      {"both",
       "DESKTOP_STARTUP_ID=shell/lumra|1-2-host_TIME42\nXDG_ACTIVATION_TOKEN=a1b2\n",
       {"shell/lumra|1-2-host_TIME42", "a1b2"}},
      {"none", "", {}},
      {"longest", "DESKTOP_STARTUP_ID=" + longest + "\n", {longest, ""}},
      {"one_byte_too_long", "DESKTOP_STARTUP_ID=" + longest + "x\n", {}},
      {"empty_token", "DESKTOP_STARTUP_ID=\nXDG_ACTIVATION_TOKEN=t\n", {"", "t"}},
      {"blank", "DESKTOP_STARTUP_ID=a b\n", {}},
      {"control", "DESKTOP_STARTUP_ID=a\x1b]0;b\n", {}},
      {"carriage_return", "DESKTOP_STARTUP_ID=ab\r\n", {}},
      {"beyond_ascii", "XDG_ACTIVATION_TOKEN=t\xc3\xa9\n", {}},
      {"delete", "XDG_ACTIVATION_TOKEN=t\x7f\n", {}},
      {"cut_short", "DESKTOP_STARTUP_ID=whole\nXDG_ACTIVATION_TOKEN=cut", {"whole", ""}},
      {"other_names", "DISPLAY=:0\nDESKTOP_STARTUP_ID_X=a\nx=y=z\n", {}},
      {"first_wins", "DESKTOP_STARTUP_ID=first\nDESKTOP_STARTUP_ID=second\n", {"first", ""}},
      {"no_equals", "DESKTOP_STARTUP_ID\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_hand_over_request(c.text), c.read);
  }
}

TEST(HandOverRequest, SendsWhatItReadsBackAndLeavesOutWhatItWouldNot) {
  const LaunchTokens tokens{"lumra-test_TIME7", "wayland-token"};
  EXPECT_EQ(parse_hand_over_request(hand_over_request_text(tokens)), tokens);
  EXPECT_EQ(hand_over_request_text({"bad token", "ok"}), "XDG_ACTIVATION_TOKEN=ok\n");
  EXPECT_EQ(hand_over_request_text({}), "");
  EXPECT_LE(hand_over_request_text(
                {std::string(kMaxLaunchTokenBytes, 's'), std::string(kMaxLaunchTokenBytes, 'a')})
                .size(),
            kMaxHandOverRequestBytes);
}

}  // namespace
}  // namespace lumra::services
