#include "shell/page_namespace.h"

#include <vector>

namespace lumra::shell {
namespace {

std::vector<std::string_view> split_parameters(std::string_view parameters) {
  std::vector<std::string_view> names;
  while (!parameters.empty()) {
    const std::size_t comma = parameters.find(',');
    std::string_view name = parameters.substr(0, comma);
    while (name.starts_with(' ')) name.remove_prefix(1);
    if (!name.empty()) names.push_back(name);
    if (comma == std::string_view::npos) break;
    parameters.remove_prefix(comma + 1);
  }
  return names;
}

std::string function_text(std::string_view module, const NamespaceFunction& function) {
  const std::vector<std::string_view> names = split_parameters(function.parameters);
  std::string parameters;
  std::string arguments;
  for (const std::string_view name : names) {
    if (!parameters.empty()) {
      parameters += ", ";
      arguments += ", ";
    }
    parameters += name;
    arguments += std::string(name) + ": " + std::string(name);
  }
  return "    " + std::string(function.js_name) + ": function (" + parameters +
         ") { return invoke('plugin:" + std::string(module) + "|" + std::string(function.command) +
         "', { " + arguments + " }); },\n";
}

}  // namespace

std::string namespace_script(std::string_view module,
                             std::span<const NamespaceFunction> functions) {
  std::string script =
      "(function () {\n  'use strict';\n  var bridge = window.NativeBridge;\n"
      "  if (!bridge || !bridge.core) return;\n"
      "  function invoke(command, args) { return bridge.core.invoke(command, args); }\n"
      "  bridge." +
      std::string(module) + " = Object.freeze({\n";
  for (const NamespaceFunction& function : functions) script += function_text(module, function);
  script += "  });\n})();\n";
  return script;
}

}  // namespace lumra::shell
