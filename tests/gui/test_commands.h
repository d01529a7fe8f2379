#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "commands/dispatcher.h"

namespace lumra::testing_support {

// Commands of the GUI tests: what the start page calls, with outcomes the test sets, and
// two echo commands that show what the dispatcher handed over.
struct TestCommandState {
  std::atomic<bool> fetch_succeeds{true};
  std::atomic<bool> open_succeeds{true};
  std::atomic<int> fetch_calls{0};
  std::atomic<int> open_calls{0};
  std::atomic<int> echo_calls{0};
  // Monotonic microseconds at which the last fetch answered and the last open ran.
  std::atomic<std::int64_t> fetch_answered_at{0};
  std::atomic<std::int64_t> opened_at{0};
};

inline TestCommandState& test_commands() {
  static TestCommandState state;
  return state;
}

inline Result<shell::Json, std::string> fetch_bootstrap_for_test(const shell::Invocation&) {
  ++test_commands().fetch_calls;
  test_commands().fetch_answered_at = g_get_monotonic_time();
  if (!test_commands().fetch_succeeds) return unexpected(std::string("bootstrap network error: refused"));
  return shell::Json{{"source", "live"}};
}

inline Result<shell::Json, std::string> open_verified_chat_for_test(const shell::Invocation&) {
  ++test_commands().open_calls;
  test_commands().opened_at = g_get_monotonic_time();
  if (!test_commands().open_succeeds) return unexpected(std::string("bootstrap not verified yet"));
  return nullptr;
}

// Takes a string, an optional string and an optional boolean, in that order.
inline Result<shell::Json, std::string> echo_args(const shell::Invocation& invocation) {
  ++test_commands().echo_calls;
  auto title = invocation.take_string("title");
  if (!title) return unexpected(title.error());
  auto note = invocation.take_optional_string("note");
  if (!note) return unexpected(note.error());
  auto flag = invocation.take_optional_bool("flag");
  if (!flag) return unexpected(flag.error());
  shell::Json result{{"title", *title}, {"note", nullptr}, {"flag", nullptr}};
  if (*note) result["note"] = **note;
  if (*flag) result["flag"] = **flag;
  return result;
}

inline constexpr commands::CommandRow kTestCommands[] = {
    {"lumra_fetch_bootstrap", commands::Runs::Spawned, fetch_bootstrap_for_test},
    {"lumra_open_verified_chat", commands::Runs::Inline, open_verified_chat_for_test},
    {"lumra_echo_inline", commands::Runs::Inline, echo_args},
    {"lumra_echo_spawned", commands::Runs::Spawned, echo_args},
};

}  // namespace lumra::testing_support
