/*
 * Gives the call's `options` object, or an empty object when the payload is bytes, is no object,
 * or lacks an object `options`.
 */
#include "shell/plugin.h"

namespace lumra::shell {

Json plugin_options(const Invocation& invocation) {
  const Json* arguments = std::get_if<Json>(&invocation.payload());
  if (arguments == nullptr || !arguments->is_object()) return Json::object();
  const auto options = arguments->find("options");
  return options != arguments->end() && options->is_object() ? *options : Json::object();
}

}  // namespace lumra::shell
