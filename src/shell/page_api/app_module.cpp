// Page namespace `NativeBridge.app`:
//   getName()  getVersion()  getIdentifier()  getShellVersion()  getBundleType()
//   supportsMultipleWindows()  registerListener(event)  removeListener(event)
//
// bundle_type answers how this copy was installed, as the updater sees it: "appimage",
// "deb" or "rpm".
//
// Commands without meaning on the Linux desktop, and what they answer:
// | command           | answer | why                                                     |
// |-------------------|--------|---------------------------------------------------------|
// | register_listener | null   | they follow a mobile system's application events (the   |
// | remove_listener   | null   | back button); the desktop sends none                    |
//
// The shell is built and released with the program, so its version is the program's.
#include "shell/page_api/app_module.h"

#include <utility>

#include "shell/page_namespace.h"

namespace lumra::shell {
namespace {

constexpr NamespaceFunction kFunctions[] = {
    {"getName", "name", ""},
    {"getVersion", "version", ""},
    {"getIdentifier", "identifier", ""},
    {"getShellVersion", "shell_version", ""},
    {"getBundleType", "bundle_type", ""},
    {"supportsMultipleWindows", "supports_multiple_windows", ""},
    {"registerListener", "register_listener", "event"},
    {"removeListener", "remove_listener", "event"},
};

class AppModule final : public Plugin {
 public:
  explicit AppModule(AppIdentity identity) : identity_(std::move(identity)) {}

  std::string_view name() const override { return "app"; }

  Result<void, ShellError> initialise(Application&, const Json&) override { return {}; }

  std::string page_script() const override { return namespace_script("app", kFunctions); }

  bool handle(std::string_view command, Invocation& invocation) override {
    if (command == "name") {
      invocation.resolve(identity_.name);
    } else if (command == "version" || command == "shell_version") {
      invocation.resolve(identity_.version);
    } else if (command == "identifier") {
      invocation.resolve(identity_.identifier);
    } else if (command == "bundle_type") {
      invocation.resolve(identity_.bundle_type);
    } else if (command == "supports_multiple_windows") {
      invocation.resolve(true);
    } else if (command == "register_listener" || command == "remove_listener") {
      invocation.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  AppIdentity identity_;
};

}  // namespace

std::unique_ptr<Plugin> make_app_module(AppIdentity identity) {
  return std::make_unique<AppModule>(std::move(identity));
}

}  // namespace lumra::shell
