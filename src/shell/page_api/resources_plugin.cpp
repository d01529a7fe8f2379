/*
 * Provides the "resources" module. Its page script exposes close(rid), handle routes the "close"
 * command to close, and page_left releases everything a departing page holds. initialise must
 * succeed first, because every other method uses the ResourceTable it takes from the application.
 */
#include "shell/page_api/resources_plugin.h"

#include "shell/application.h"
#include "shell/command_table.h"
#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"
#include "shell/resource_table.h"

namespace lumra::shell {
namespace {

class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }

  // Fails the plug-in when the application has no ResourceTable, so resources_ is non-null
  // afterwards.
  Result<void, ShellError> initialise(Application& app, const Json&) override {
    resources_ = app.state<ResourceTable>();
    if (!resources_) {
      return unexpected(ShellError{ShellError::Kind::PluginFailed, "resources: no resource table"});
    }
    return {};
  }

  std::string page_script() const override {
    static constexpr NamespaceFunction kFunctions[] = {{"close", "close", "rid"}};
    return namespace_script("resources", kFunctions);
  }

  // Everything a page made goes with it: images, menus, tray icons, update offers and
  // their downloaded packages.
  void page_left(const PageId& page) override { resources_->close_page(page); }

  bool handle(std::string_view command, Invocation& invocation) override {
    static constexpr CommandRow<ResourcesPlugin> kCommands[] = {{"close", &ResourcesPlugin::close}};
    return dispatch_command(*this, kCommands, command, invocation);
  }

 private:
  // Reads the rid from the call and closes it only among the calling page's resources. The text of
  // either failure becomes the call's rejection, and success answers null.
  Result<Json, std::string> close(const Invocation& invocation) {
    auto rid = take_rid(invocation);
    if (!rid) return unexpected(rid.error());
    auto closed = resources_->close(caller_page(invocation), *rid);
    if (!closed) return unexpected(closed.error());
    return Json(nullptr);
  }

  std::shared_ptr<ResourceTable> resources_;
};

}  // namespace

std::unique_ptr<Plugin> make_resources_plugin() {
  return std::make_unique<ResourcesPlugin>();
}

}  // namespace lumra::shell
