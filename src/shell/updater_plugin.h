#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace lumra::shell {

// Holds the update feed and its minisign public key from the configuration; the
// commands lumra_check_update and lumra_install_update build their updater from them.
// The plug-in answers no page calls of its own.
class UpdaterPlugin final : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return "updater"; }
  [[nodiscard]] Result<void, ShellError> initialise(Application& app, const Json& settings) override;
  [[nodiscard]] bool handle(std::string_view, Invocation&) override { return false; }

  [[nodiscard]] const std::vector<std::string>& endpoints() const { return endpoints_; }
  [[nodiscard]] const std::string& public_key() const { return public_key_; }

 private:
  std::vector<std::string> endpoints_;
  std::string public_key_;
};

}  // namespace lumra::shell
