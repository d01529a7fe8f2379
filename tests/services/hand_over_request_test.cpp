// The launch tokens a later start passes to the running program of its home.
#include "services/instance/hand_over_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "services/instance/home_instance.h"
#include "support/temp_dir.h"

namespace lumra::services {
namespace {

// Each case gives the text a later start might send and the tokens expected back. From the cases,
// a bad token or a line without a closing newline yields no token, a name must match exactly, and
// the first of two lines for one name wins.
TEST(HandOverRequest, ReadsOnlyWholeLinesOfPrintableTokensWithinTheBound) {
  // The token is exactly kMaxLaunchTokenBytes long, so "longest" shows the bound is inclusive and
  // "one_byte_too_long" shows one byte more yields nothing.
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
    // Every case shares the one EXPECT below, so the trace names which case failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_hand_over_request(c.text), c.read);
  }
}

// The text written must parse back to the same tokens. A token the parser would refuse, such as
// one with a blank, is left out rather than sent, and two tokens of the largest size still fit
// within kMaxHandOverRequestBytes.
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

using std::chrono::seconds;

// The request as the running program reads it, taken as a later start in another thread sends it.
TEST(HandOverRequest, ALaterStartsTokensReachTheProgramThatHoldsTheHome) {
  const testing_support::TempDir state;
  // Nobody holds this state folder yet, so the claim makes this process the home's program.
  auto held = HomeInstance::claim(state.path(), seconds(5));
  ASSERT_TRUE(held && std::holds_alternative<HomeInstance>(*held));
  auto& running = std::get<HomeInstance>(*held);
  const LaunchTokens sent{"launcher/1-0-host_TIME99", "token-1"};
  // The later claim waits for the running program's answer, so it runs in its own thread while
  // this one serves the request. It succeeds only when it ends as HandedOver.
  auto later = std::async(std::launch::async, [&] {
    auto claimed = HomeInstance::claim(state.path(), seconds(30), sent);
    return claimed && std::holds_alternative<HandedOver>(*claimed);
  });
  const auto give_up = std::chrono::steady_clock::now() + seconds(30);
  std::optional<LaunchTokens> received;
  while (!received && std::chrono::steady_clock::now() < give_up) {
    // Polled every 10 ms until one request's tokens come in or 30 seconds pass.
    for (HandOverRequest& request : running.take_hand_overs()) {
      while (!request.read_more()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      received = request.tokens();
      // The answer is the reply the later start waits for before its claim returns.
      request.answer();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(later.get());
  EXPECT_EQ(received, sent);
}

// A running program of an earlier release answers at once, without reading the request, and
// closes.
TEST(HandOverRequest, ARunningProgramThatReadsNoRequestStillTakesIt) {
  const testing_support::TempDir state;
  // Holding the exclusive flock on instance.lock makes the home look taken, so the claim below
  // turns to the socket.
  const core::UniqueFd lock(
      ::open((state.path() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (state.path() / "instance.socket").string();
  // The path must leave room for a terminating zero. The address was zeroed, so copy() without one
  // still ends in zero.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // Accepts one connection, sends only the kHandOverTaken byte, reads nothing, and closes it when
  // the connection leaves scope.
  auto earlier = std::async(std::launch::async, [&] {
    const core::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    (void)::send(connection.get(), &kHandOverTaken, 1, MSG_NOSIGNAL);
  });
  // Tokens are sent even though this peer never reads them.
  auto claimed = HomeInstance::claim(state.path(), seconds(30), {"launcher_TIME1", ""});
  earlier.get();
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claimed));
}

}  // namespace
}  // namespace lumra::services
