#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "shell/plugin_arguments.h"

namespace lumra::shell {

// One row of a plug-in's command table: the command's name and the member function
// that works out its answer.
template <class Owner>
struct CommandRow {
  std::string_view name;
  Result<Json, std::string> (Owner::*handler)(const Invocation&);
};

// Answers the call with the handler of the row named `command`; false when no row has
// that name, which leaves the call for the shell to refuse.
template <class Owner>
[[nodiscard]] bool dispatch_command(Owner& owner,
                                    std::span<const CommandRow<std::type_identity_t<Owner>>> table,
                                    std::string_view command, Invocation& invocation) {
  for (const CommandRow<Owner>& row : table) {
    if (row.name != command) continue;
    answer(invocation, (owner.*row.handler)(invocation));
    return true;
  }
  return false;
}

}  // namespace lumra::shell
