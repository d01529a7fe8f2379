/*
 * Keeps the update feed addresses and signing key read from settings, and lets each window run one
 * update operation at a time. handle records the calling window and page in a map shared with the
 * operations, under its mutex. It then hands commands_ an UpdaterOperation whose held pointer
 * erases that record when finish is called or its last copy goes. page_left only raises the cancel
 * flag of the leaving page's operation; the record stays until the operation lets go.
 */
#include "shell/page_api/updater_plugin.h"

#include <algorithm>

#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"

namespace lumra::shell {
namespace {

// check answers null or an update with its rid; progress arrives as the event
// 'lumra-updater-progress'.
constexpr NamespaceFunction kPageFunctions[] = {
    {"check", "check", ""},
    {"download", "download", "rid"},
    {"install", "install", "rid, bytesRid"},
    {"downloadAndInstall", "download_and_install", "rid"},
};

}  // namespace

Result<void, ShellError> UpdaterPlugin::initialise(Application&, const Json& settings) {
  // Without a feed and a key an update could be neither found nor trusted.
  if (!settings.is_object())
    return unexpected(ShellError{ShellError::Kind::PluginFailed, "updater: no settings"});
  const auto endpoints = settings.find("endpoints");
  const auto pubkey = settings.find("pubkey");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return unexpected(ShellError{ShellError::Kind::PluginFailed, "updater: no endpoints"});
  }
  // An empty key is refused like a missing one.
  if (pubkey == settings.end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return unexpected(ShellError{ShellError::Kind::PluginFailed, "updater: no pubkey"});
  }
  // Every entry must be a string, and the entries are kept in the given order.
  for (const Json& endpoint : *endpoints) {
    if (!endpoint.is_string())
      return unexpected(ShellError{ShellError::Kind::PluginFailed, "updater: bad endpoint"});
    endpoints_.push_back(endpoint.get<std::string>());
  }
  public_key_ = pubkey->get<std::string>();
  return {};
}

bool UpdaterPlugin::handle(std::string_view command, Invocation& invocation) {
  const bool known = std::ranges::any_of(
      kPageFunctions, [command](const NamespaceFunction& row) { return row.command == command; });
  // An unknown command, or no commands handed in, leaves the command to other plug-ins.
  if (!commands_ || !known) return false;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    const std::lock_guard lock(running_->mutex);
    const Started started{caller_page(invocation), cancelled};
    // try_emplace keeps an existing entry, so a second operation in the same window is rejected
    // while the first one holds it.
    if (!running_->windows.try_emplace(invocation.window_label(), started).second) {
      invocation.reject(kUpdaterBusyText);
      return true;
    }
  }
  // A null pointer with a deleter: it owns no memory, only the deleter, which frees the window
  // once the last copy is reset or destroyed. It holds running_ itself, so it still works after
  // the plug-in is gone.
  std::shared_ptr<void> held(nullptr,
                             [running = running_, label = invocation.window_label()](void*) {
                               const std::lock_guard lock(running->mutex);
                               running->windows.erase(label);
                             });
  return commands_(command, invocation, UpdaterOperation(std::move(held), std::move(cancelled)));
}

void UpdaterPlugin::page_left(const PageId& page) {
  const std::lock_guard lock(running_->mutex);
  const auto running = running_->windows.find(page.window);
  // Only the page that started the operation cancels it; another page leaving the same window
  // leaves it running.
  if (running != running_->windows.end() && running->second.page == page)
    *running->second.cancelled = true;
}

std::string UpdaterPlugin::page_script() const {
  return namespace_script("updater", kPageFunctions);
}

}  // namespace lumra::shell
