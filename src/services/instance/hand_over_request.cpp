/*
 * Builds the hand-over request from the launcher's tokens, reads it back, and receives it from a
 * connection without blocking. A later start takes its tokens with launch_tokens_of_this_process
 * and writes them with hand_over_request_text. The running program calls read_more until it
 * returns true, then parses with tokens and replies with answer. Writing and parsing both drop
 * whatever fails is_token.
 */
#include "services/instance/hand_over_request.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace lumra::services {
namespace {

constexpr std::string_view kStartupIdName = "DESKTOP_STARTUP_ID";
constexpr std::string_view kActivationTokenName = "XDG_ACTIVATION_TOKEN";

// Each character must lie above space and below DEL, so blanks, control characters and line feeds
// are all refused; "a b" fails.
bool is_token(std::string_view text) {
  return !text.empty() && text.size() <= kMaxLaunchTokenBytes &&
         std::ranges::all_of(text, [](char c) { return c > ' ' && c < '\x7f'; });
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void append_line(std::string& text, std::string_view name, const std::string& token) {
  if (!is_token(token)) return;
  text.append(name).append("=").append(token).append("\n");
}

}  // namespace

LaunchTokens launch_tokens_of_this_process() {
  return {variable(kStartupIdName.data()), variable(kActivationTokenName.data())};
}

std::string hand_over_request_text(const LaunchTokens& tokens) {
  std::string text;
  append_line(text, kStartupIdName, tokens.startup_id);
  append_line(text, kActivationTokenName, tokens.activation_token);
  return text;
}

LaunchTokens parse_hand_over_request(std::string_view text) {
  LaunchTokens tokens;
  // Only lines ended by a line feed are read; trailing text without one is ignored.
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view token = line.substr(equals + 1);
    if (!is_token(token)) continue;
    // The first valid line for each name wins; later duplicates are skipped.
    if (name == kStartupIdName && tokens.startup_id.empty()) tokens.startup_id = token;
    if (name == kActivationTokenName && tokens.activation_token.empty())
      tokens.activation_token = token;
  }
  return tokens;
}

bool HandOverRequest::read_more() {
  std::array<char, 512> block{};
  for (;;) {
    const std::size_t room = kMaxHandOverRequestBytes - received_.size();
    // Once 1024 bytes are held, the request counts as whole and anything further stays unread.
    if (room == 0) return true;
    const ssize_t count =
        ::recv(connection_.get(), block.data(), std::min(room, block.size()), MSG_DONTWAIT);
    if (count > 0) {
      received_.append(block.data(), static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 means the peer closed its side, so the request is whole. EAGAIN means more may
    // come. Any other error also ends the request.
    return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

void HandOverRequest::answer() noexcept {
  (void)::send(connection_.get(), &kHandOverTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace lumra::services
