#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lumra::shell {

// One function of a module's page namespace: `js_name(parameters…)` calls
// "plugin:<module>|<command>" with the parameters as the members of its argument object,
// by their own names ("label", "x, y, label"). A parameter the page leaves out is not
// sent, so the command takes its default.
struct NamespaceFunction {
  std::string_view js_name;
  std::string_view command;
  std::string_view parameters;
};

// The page script that puts `NativeBridge.<module>` in place: a thin layer over
// `NativeBridge.core.invoke`, whose promises it hands back as they are.
[[nodiscard]] std::string namespace_script(std::string_view module,
                                           std::span<const NamespaceFunction> functions);

}  // namespace lumra::shell
