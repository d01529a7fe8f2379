#pragma once

// What a later start sends the running program of its home besides the request itself: the
// token its launcher gave it to bring a window forward. Under focus-stealing prevention only
// a window presented with that token comes forward, and the launcher's busy cursor ends when
// a window carries it.
//
// The request is lines of "NAME=token\n", sent in full before the later start closes its side
// of the connection: DESKTOP_STARTUP_ID (X11 startup notification) and XDG_ACTIVATION_TOKEN
// (Wayland activation), as the launcher set them. A running program of an earlier release
// reads nothing and answers all the same.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lumra/core/engine/unique_fd.h"

namespace lumra::services {

// The longest token passed on; launchers' ids are well under it.
inline constexpr std::size_t kMaxLaunchTokenBytes = 256;
// The most a request is read to.
inline constexpr std::size_t kMaxHandOverRequestBytes = 1024;
// The running program's answer: it took the request.
inline constexpr char kHandOverTaken = '1';

struct LaunchTokens {
  std::string startup_id;        // DESKTOP_STARTUP_ID, or empty
  std::string activation_token;  // XDG_ACTIVATION_TOKEN, or empty

  bool operator==(const LaunchTokens&) const = default;
};

// The tokens of this process's launcher, from its environment.
[[nodiscard]] LaunchTokens launch_tokens_of_this_process();

// The request text for `tokens`; a token that would not be read back is left out.
[[nodiscard]] std::string hand_over_request_text(const LaunchTokens& tokens);
// The tokens in a request: a token is 1 to kMaxLaunchTokenBytes printable ASCII characters
// without blanks, on a line of its own ended by a line feed; anything else is left out, so
// that nothing but a token reaches the desktop's messages.
[[nodiscard]] LaunchTokens parse_hand_over_request(std::string_view text);

// One later start's request, read by the running program as it comes, without blocking.
class HandOverRequest {
 public:
  explicit HandOverRequest(core::UniqueFd connection) : connection_(std::move(connection)) {}

  [[nodiscard]] int fd() const noexcept { return connection_.get(); }
  // Reads what has come; true once the whole request is there: the later start closed its
  // side, the connection failed, or more came than a request holds.
  [[nodiscard]] bool read_more();
  [[nodiscard]] LaunchTokens tokens() const { return parse_hand_over_request(received_); }
  // Tells the later start that the running program took its request.
  void answer() noexcept;

 private:
  core::UniqueFd connection_;
  std::string received_;
};

}  // namespace lumra::services
