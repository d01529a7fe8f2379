#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"

namespace lumra::commands {

enum class Runs {
  Inline,   // on the event-loop thread, answered before the dispatcher returns
  Spawned,  // on a detached thread of its own, which answers when done
};

// A command body takes its context and arguments from the invocation (the first refusal
// is its answer) and gives the result value or the error text.
using CommandBody = Result<shell::Json, std::string> (*)(const shell::Invocation& invocation);

struct CommandRow {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// Names are 12 to 24 bytes long; a name outside that range is no command.
inline constexpr std::size_t kShortestCommandName = 12;
inline constexpr std::size_t kLongestCommandName = 24;

class Dispatcher {
 public:
  explicit Dispatcher(std::span<const CommandRow> rows) : rows_(rows) {}

  // Takes the call and returns true when the name is a command: inline commands are
  // answered before this returns, spawned ones by their thread. Returns false for any
  // other name, leaving the answer to the shell.
  [[nodiscard]] bool handle_invoke(shell::Invocation invocation) const;

 private:
  [[nodiscard]] const CommandRow* find(std::string_view name) const;

  std::span<const CommandRow> rows_;
};

// The commands of this program.
[[nodiscard]] std::span<const CommandRow> command_table();

}  // namespace lumra::commands
