#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lumra::shell {

// One function of a module's page namespace: `js_name(parameters…)` calls
// "plugin:<module>|<command>" with the parameters as the members of its argument object,
// by their own names ("label", "x, y, label"). A parameter the page leaves out is not
// sent, so the command takes its default. Two forms more:
//   "options || {}"  sends `{}` (or whatever follows "||") when the page passes nothing;
//   "...paths"       gathers the remaining arguments into the list `paths`.
struct NamespaceFunction {
  std::string_view js_name;
  std::string_view command;
  std::string_view parameters;
};

// The page script that puts `NativeBridge.<module>` in place: a thin layer over
// `NativeBridge.core.invoke`, whose promises it hands back as they are. `extra_members`
// is JavaScript added to the namespace object as it stands ("name: function () {…},"
// lines), for the few functions that are more than a call; `bridge` and
// `invoke(command, args)` are in scope there.
[[nodiscard]] std::string namespace_script(std::string_view module,
                                           std::span<const NamespaceFunction> functions,
                                           std::string_view extra_members = {});

}  // namespace lumra::shell
