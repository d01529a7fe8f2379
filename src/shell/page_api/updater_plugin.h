#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/plugin.h"

namespace lumra::shell {

// The page commands of the updater need the network and the installer, which live above
// the shell; the composition root hands them in. False: no such command.
using UpdaterCommands = std::function<bool(std::string_view command, Invocation& invocation)>;

// Holds the update feed and its minisign public key from the configuration; the
// commands lumra_check_update and lumra_install_update, and the plug-in's own page
// commands, build their updater from them.
class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterCommands commands = {}) : commands_(std::move(commands)) {}

  [[nodiscard]] std::string_view name() const override { return "updater"; }
  [[nodiscard]] Result<void, ShellError> initialise(Application& app,
                                                    const Json& settings) override;
  [[nodiscard]] std::string page_script() const override;
  [[nodiscard]] bool handle(std::string_view command, Invocation& invocation) override {
    return commands_ && commands_(command, invocation);
  }

  [[nodiscard]] const std::vector<std::string>& endpoints() const { return endpoints_; }
  [[nodiscard]] const std::string& public_key() const { return public_key_; }

 private:
  std::vector<std::string> endpoints_;
  std::string public_key_;
  UpdaterCommands commands_;
};

}  // namespace lumra::shell
