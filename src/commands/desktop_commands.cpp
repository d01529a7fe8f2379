/*
 * Answers the desktop commands: a record of the platform, version and vault paths, opening and
 * laying out the vault, notifications, and focusing the main window. Mount and unmount both answer
 * with the same record. That record lays the vault out itself and ignores a failure. Every window
 * command acts on the window labelled "main", whichever window called.
 */
#include "commands/desktop_commands.h"

#include <sys/stat.h>

#include <filesystem>

#include "lumra/core/text/utf8.h"
#include "lumra/manifest/deployment.h"
#include "services/vault/layout.h"
#include "shell/application.h"
#include "shell/page_api/notification_plugin.h"
#include "shell/window.h"

namespace lumra::commands {
namespace {

std::string path_text(const std::filesystem::path& path) {
  return core::ensure_utf8(path.string());
}

}  // namespace

shell::Json desktop_info() {
  const std::filesystem::path root = services::vault_root_dir();
  (void)services::ensure_vault_layout(root);
  // Whatever stands at the root counts, a file included: the record tells whether the
  // path exists, not whether it is usable.
  struct stat status {};
  const bool mounted = ::stat(root.c_str(), &status) == 0;

  shell::Json info = shell::Json::object();
  info["os"] = "linux";
  info["version"] = std::string(manifest::kVersion);
  info["nativeCore"] = true;
  info["driveMounted"] = mounted;
  // Linux has no drive letter, so the field is present and null.
  info["driveLetter"] = nullptr;
  info["drivePath"] = path_text(root);
  info["inboxPath"] = path_text(root / services::kInboxFolder);
  info["vaultPath"] = path_text(root / services::kVaultFolder);
  info["dropPath"] = path_text(root / services::kDropFolder);
  return info;
}

Result<shell::Json, std::string> desktop_info_command(const shell::Invocation&) {
  return desktop_info();
}

Result<shell::Json, std::string> drive_open_command(const shell::Invocation&) {
  if (auto opened = services::open_vault_folder(); !opened)
    return unexpected(std::move(opened.error()));
  return nullptr;
}

Result<shell::Json, std::string> drive_mount_command(const shell::Invocation&) {
  // Unlike desktop_info, a failed layout here rejects the call with the layout's text.
  if (auto laid_out = services::ensure_vault_layout(services::vault_root_dir()); !laid_out) {
    return unexpected(std::move(laid_out.error()));
  }
  return desktop_info();
}

Result<shell::Json, std::string> drive_unmount_command(const shell::Invocation&) {
  return desktop_info();
}

Result<shell::Json, std::string> notify_command(const shell::Invocation& invocation) {
  shell::Application& app = *invocation.app();
  auto title = invocation.take_string("title");
  if (!title) return unexpected(std::move(title.error()));
  // Both strings are required, and a missing title rejects before the body is read.
  auto body = invocation.take_string("body");
  if (!body) return unexpected(std::move(body.error()));
  const auto* notifications = app.plugin<shell::NotificationPlugin>();
  // Without the plugin, the call rejects instead of dropping the notification.
  if (notifications == nullptr)
    return unexpected(std::string("notification plugin not registered"));
  notifications->show(std::move(*title), std::move(*body));
  return nullptr;
}

Result<shell::Json, std::string> focus_window_command(const shell::Invocation& invocation) {
  shell::WebViewWindow* main = invocation.app()->window("main");
  if (main == nullptr) return unexpected(std::string("main window not found"));
  // Showing first brings back a main window hidden by its close request, before it is restored and
  // focused.
  main->show();
  main->unminimize();
  main->focus();
  return nullptr;
}

}  // namespace lumra::commands
