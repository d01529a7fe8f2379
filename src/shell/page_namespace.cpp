/*
 * Builds the page script that installs one module's namespace object on `NativeBridge`.
 * `namespace_script` wraps a frozen object literal in a function that runs at once and returns
 * early when the bridge or its core is absent. `function_text` writes one member per
 * `NamespaceFunction`: `split_parameters` and `parse_parameter` turn its parameter text into a
 * JavaScript parameter list plus a matching argument object. Extra members are appended after the
 * generated ones as they stand.
 */
#include "shell/page_namespace.h"

#include <vector>

namespace lumra::shell {
namespace {

// One parameter as written in a NamespaceFunction: "name", "name || fallback" or
// "...name".
struct Parameter {
  // Empty when the text held only spaces; `split_parameters` drops such parameters.
  std::string_view name;
  // Empty when there is no "||", and then the argument is sent as the page passed it.
  std::string_view fallback;
  bool rest = false;
};

// Strips spaces only; tabs and line breaks stay.
std::string_view trimmed(std::string_view text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  return text;
}

// The fallback is cut off first, so the space before "||" is trimmed from the name. For example, "
// options || {} " gives name "options" and fallback "{}", and "...paths" gives name "paths" with
// rest set.
Parameter parse_parameter(std::string_view text) {
  Parameter parameter;
  const std::size_t alternative = text.find("||");
  if (alternative != std::string_view::npos) {
    parameter.fallback = trimmed(text.substr(alternative + 2));
    text = text.substr(0, alternative);
  }
  parameter.name = trimmed(text);
  if (parameter.name.starts_with("...")) {
    parameter.name.remove_prefix(3);
    parameter.rest = true;
  }
  return parameter;
}

// Commas split the text before "||" is looked for, so a fallback ends at the next comma. For
// example, "x, y, label" gives three parameters, an empty text gives none, and "x,,y" skips the
// empty middle.
std::vector<Parameter> split_parameters(std::string_view parameters) {
  std::vector<Parameter> split;
  while (!parameters.empty()) {
    const std::size_t comma = parameters.find(',');
    const Parameter parameter = parse_parameter(parameters.substr(0, comma));
    if (!parameter.name.empty()) split.push_back(parameter);
    // Without a comma the last parameter has been read.
    if (comma == std::string_view::npos) break;
    parameters.remove_prefix(comma + 1);
  }
  return split;
}

// For example, "label" gives "label: label", and "options" with fallback "{}" gives "options:
// options || {}".
std::string argument_text(const Parameter& parameter) {
  std::string text = std::string(parameter.name) + ": " + std::string(parameter.name);
  if (!parameter.fallback.empty()) text += " || " + std::string(parameter.fallback);
  return text;
}

std::string function_text(std::string_view module, const NamespaceFunction& function) {
  std::string parameters;
  std::string arguments;
  for (const Parameter& parameter : split_parameters(function.parameters)) {
    if (!parameters.empty()) {
      parameters += ", ";
      arguments += ", ";
    }
    // "..." is kept only in the parameter list; the argument object names the gathered list
    // without it.
    parameters += (parameter.rest ? "..." : "") + std::string(parameter.name);
    arguments += argument_text(parameter);
  }
  // For example, module "window", js_name "size", command "size" and parameters "label" give
  // "size: function (label) { return invoke('plugin:window|size', { label: label }); },". The
  // trailing comma lets the next member or the extra members follow.
  return "    " + std::string(function.js_name) + ": function (" + parameters +
         ") { return invoke('plugin:" + std::string(module) + "|" + std::string(function.command) +
         "', { " + arguments + " }); },\n";
}

}  // namespace

std::string namespace_script(std::string_view module, std::span<const NamespaceFunction> functions,
                             std::string_view extra_members) {
  // When the bridge or its core is missing, the script leaves the page unchanged.
  std::string script =
      "(function () {\n  'use strict';\n  var bridge = window.NativeBridge;\n"
      "  if (!bridge || !bridge.core) return;\n"
      "  function invoke(command, args) { return bridge.core.invoke(command, args); }\n"
      "  bridge." +
      std::string(module) + " = Object.freeze({\n";
  for (const NamespaceFunction& function : functions) script += function_text(module, function);
  // These are written inside the same literal before it is frozen, so each extra member must end
  // with its own comma.
  script += extra_members;
  script += "  });\n})();\n";
  return script;
}

}  // namespace lumra::shell
