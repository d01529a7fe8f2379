/*
 * Checks the updater's settings at start-up and keeps the feed list and public key for the update
 * commands. Settings are refused unless they are an object holding a non-empty endpoints array of
 * strings and a non-empty string pubkey.
 */
#include "shell/updater_plugin.h"

namespace lumra::shell {

Result<void, ShellError> UpdaterPlugin::initialise(Application&, const Json& settings) {
  // Without a feed and a key an update could be neither found nor trusted.
  if (!settings.is_object()) return unexpected(ShellError{ShellError::Kind::PluginFailed, "updater: no settings"});
  const auto endpoints = settings.find("endpoints");
  const auto pubkey = settings.find("pubkey");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return unexpected(ShellError{ShellError::Kind::PluginFailed, "updater: no endpoints"});
  }
  if (pubkey == settings.end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return unexpected(ShellError{ShellError::Kind::PluginFailed, "updater: no pubkey"});
  }
  // Endpoints are copied in order. A non-string entry fails initialisation, but entries copied
  // before it stay in endpoints_.
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string()) return unexpected(ShellError{ShellError::Kind::PluginFailed, "updater: bad endpoint"});
    endpoints_.push_back(endpoint.get<std::string>());
  }
  public_key_ = pubkey->get<std::string>();
  return {};
}

}  // namespace lumra::shell
