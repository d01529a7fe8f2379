#pragma once

#include <memory>
#include <string>

#include "shell/plugin.h"

namespace lumra::shell {

// The shell's own modules are reached by pages as "plugin:<module>|<command>" through the
// permission gate, each with its page namespace `NativeBridge.<module>`.

// What the app module reports about the program.
struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
  // How this copy was installed: "appimage", "deb" or "rpm".
  std::string bundle_type;
};

// app: the program's name, version, identifier and install kind.
[[nodiscard]] std::unique_ptr<Plugin> make_app_module(AppIdentity identity);

}  // namespace lumra::shell
