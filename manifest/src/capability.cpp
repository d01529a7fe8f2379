/*
 * Decides which page may call which shell command. A compile-time table gives each of the sorted
 * command names the same three grant entries. AppCapability::grants binary-searches a name, then
 * tests the caller's page address and window label against those entries. Remote addresses go
 * through RemotePattern::matches, a strict parser that accepts only canonical host names; local
 * pages are recognised by is_local_page_url against the page origin. check_call combines these
 * into one decision and, for an admitted "plugin:" command, splits it into the plugin and the
 * command it targets.
 */
#include "lumra/manifest/capability.h"

#include <fnmatch.h>

#include <algorithm>

#include "lumra/core/deployment.h"
#include "lumra/manifest/deployment.h"
#include "lumra/manifest/page_table.h"

namespace lumra::manifest {
namespace {

// check_call uses this prefix twice: to require a grant for every plugin command, and to strip it
// before splitting the plugin from the command.
constexpr std::string_view kPluginPrefix = "plugin:";

// The host of an origin of the form "https://host", or nothing when the origin has
// another form; checked at compile time, so a bad deployment value fails the build.
consteval std::string_view https_origin_host(std::string_view origin) {
  constexpr std::string_view kHttpsPrefix = "https://";
  if (!origin.starts_with(kHttpsPrefix)) return {};
  const std::string_view host = origin.substr(kHttpsPrefix.size());
  if (host.find_first_of("/\\:@?#") != std::string_view::npos) return {};
  return host;
}

constexpr std::string_view kChatHost = https_origin_host(kChatOrigin);
static_assert(!kChatHost.empty(), "LUMRA_CHAT_ORIGIN must have the form https://<host>");

// Used as glob patterns by label_matches, but neither contains a wildcard, so each matches only
// its own label.
constexpr std::array<std::string_view, 2> kWindowLabels{"control", "main"};

// Every granted command carries these three entries: any local page; any path on the
// built-in chat host; any path on any host under the service domain. All over https and
// only in the two windows of the program.
constexpr std::array<GrantEntry, 3> kEntries{{
    {GrantContext::Local, {}, kWindowLabels},
    {GrantContext::Remote, {"https", kChatHost, false, "/"}, kWindowLabels},
    {GrantContext::Remote, {"https", core::kRootDomain, true, "/"}, kWindowLabels},
}};

// The shell's default command sets of its core modules, the open and save dialogs (not
// "message"), and the default sets of the notification and updater plug-ins.
constexpr std::array<std::string_view, 115> kGrantedCommands{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",

    "plugin:dialog|open",
    "plugin:dialog|save",

    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",

    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",

    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",

    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|remove_listener",
    "plugin:notification|request_permission",
    "plugin:notification|show",

    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",

    "plugin:resources|close",

    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",

    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",

    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",

    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};
// AppCapability::grants finds a command with lower_bound, which gives correct answers only on
// ascending names.
static_assert(std::ranges::is_sorted(kGrantedCommands), "lookups rely on ascending names");
// Duplicates are refused as well, so lower_bound lands on the single grant a name has.
static_assert(std::ranges::adjacent_find(kGrantedCommands) == kGrantedCommands.end());

// Every command receives the same kEntries, so what a grant admits does not depend on which
// command it is.
constexpr std::array<CommandGrant, kGrantedCommands.size()> make_command_grants() {
  std::array<CommandGrant, kGrantedCommands.size()> grants{};
  for (std::size_t i = 0; i < kGrantedCommands.size(); ++i) grants[i] = {kGrantedCommands[i], kEntries};
  return grants;
}

constexpr std::array<CommandGrant, kGrantedCommands.size()> kCommandGrants = make_command_grants();
// The false is app_commands_declared. With it, a non-plugin command from a local main-frame page
// passes check_call without any lookup.
constexpr AppCapability kAppCapability{kCommandGrants, false};

// Host names as the web view reports them: lower-case letters, digits and "-" in
// non-empty labels. Anything else (upper case, percent escapes, IP literals, a trailing
// dot) matches no pattern rather than being interpreted.
bool is_canonical_host(std::string_view host) noexcept {
  // Rejects "", ".x", "x." and "a..b". A label may still begin or end with "-", because only the
  // characters and the placement of dots are checked.
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  if (host.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Without any_subdomain, only an exact match counts. With it, the host must be longer than the
// domain plus a dot and must have a dot just before the domain. For domain "d.test", "x.d.test"
// matches (8 > 7, '.' at index 1); "d.test" itself and "xd.test" (7 is not > 7) do not.
bool host_matches(std::string_view host, std::string_view domain, bool any_subdomain) noexcept {
  if (!any_subdomain) return host == domain;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// Shell glob matching of a window label, case significant.
bool label_matches(std::string_view pattern, std::string_view label) {
  // fnmatch needs null-terminated strings, so both views are copied into std::string for the call;
  // zero flags give plain glob matching.
  return fnmatch(std::string(pattern).c_str(), std::string(label).c_str(), 0) == 0;
}

bool admits(const GrantEntry& entry, const Caller& caller, bool local) {
  // A Local entry admits only local callers. A Remote entry admits only non-local callers whose
  // page address its pattern matches, so a local caller can never be admitted through a Remote
  // entry, nor a remote one through a Local entry.
  const bool context_matches =
      entry.context == GrantContext::Local ? local : !local && entry.remote.matches(caller.page_url);
  if (!context_matches) return false;
  // Once the context matches, the window label must also match one of the entry's patterns; an
  // entry with no patterns admits no one.
  return std::ranges::any_of(entry.window_labels, [&caller](std::string_view pattern) {
    return label_matches(pattern, caller.window_label);
  });
}

bool is_local_caller(const Caller& caller) noexcept {
  // A local address alone is not enough: a caller that is not the main frame counts as remote, so
  // it must pass a Remote entry.
  return caller.from_main_frame && is_local_page_url(caller.page_url);
}

}  // namespace

// A strict reading of an absolute address that accepts only the canonical form a web
// view reports and refuses everything else, so no unusual spelling can reach a grant.
// No Debian library implements URL Pattern matching, and the grant needs no more than
// scheme, host and path prefix.
bool RemotePattern::matches(std::string_view page_url) const {
  // Each step narrows the address. The scheme must equal the pattern's exactly. The authority ends
  // at the first "/", "\\", "?" or "#". Anything up to the last "@" is dropped, so only the host
  // is compared.
  const std::size_t scheme_end = page_url.find("://");
  if (scheme_end == std::string_view::npos || page_url.substr(0, scheme_end) != scheme) return false;
  const std::string_view rest = page_url.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view page_host = rest.substr(0, authority_end);
  if (const std::size_t at = page_host.rfind('@'); at != std::string_view::npos) page_host.remove_prefix(at + 1);
  if (!is_canonical_host(page_host) || !host_matches(page_host, host, any_subdomain)) return false;
  const std::string_view after_host = rest.substr(authority_end);
  return after_host.substr(0, after_host.find_first_of("?#")).starts_with(path_prefix);
}

std::string CallRefusal::message() const {
  switch (kind) {
    case Kind::NotAllowedByAcl:
      return "Command " + name + " not allowed by ACL";
    case Kind::CommandNotFound:
      return "Command " + name + " not found";
  }
  // Reached only for a kind outside the two enumerators, which yields an empty message.
  return {};
}

bool AppCapability::grants(std::string_view command, const Caller& caller) const {
  // lower_bound projects each grant onto its command name. A miss, or a neighbour with a different
  // name, refuses before the caller is examined at all.
  const auto found = std::ranges::lower_bound(allowed_commands, command, {}, &CommandGrant::command);
  if (found == allowed_commands.end() || found->command != command) return false;
  // Computed once and shared by the tests of all entries.
  const bool local = is_local_caller(caller);
  return std::ranges::any_of(found->entries,
                             [&](const GrantEntry& entry) { return admits(entry, caller, local); });
}

Result<CallTarget, CallRefusal> AppCapability::check_call(std::string_view command,
                                                          const Caller& caller) const {
  const bool plugin_command = command.starts_with(kPluginPrefix);
  // A grant is needed for every plugin command, for any command from a caller that is not a local
  // main frame, and for every command once app commands are declared. Only a non-plugin command
  // from a local main frame, with app_commands_declared false, skips the lookup.
  const bool needs_grant = plugin_command || !is_local_caller(caller) || app_commands_declared;
  if (needs_grant && !grants(command, caller)) {
    return unexpected(CallRefusal{CallRefusal::Kind::NotAllowedByAcl, std::string(command)});
  }
  // Non-plugin commands go to the dispatcher under their full name, with an empty plugin part.
  if (!plugin_command) return CallTarget{CallTarget::Kind::Dispatcher, {}, command};

  // "plugin:dialog|open" gives plugin "dialog" and name "open". Without a "|" the name is empty.
  // For "plugin:a|b|c" everything from the second "|" on is dropped, giving name "b".
  const std::string_view qualified = command.substr(kPluginPrefix.size());
  const std::size_t bar = qualified.find('|');
  const std::string_view plugin = qualified.substr(0, bar);
  std::string_view name = bar == std::string_view::npos ? std::string_view{} : qualified.substr(bar + 1);
  name = name.substr(0, name.find('|'));
  return CallTarget{CallTarget::Kind::Plugin, plugin, name};
}

// A reference to the single compile-time table, valid for the whole run.
const AppCapability& app_capability() noexcept { return kAppCapability; }

bool is_local_page_url(std::string_view page_url) noexcept {
  // The origin must be followed by nothing, "/", "?" or "#". The origin followed by further host
  // characters or by a port is therefore not local.
  if (!page_url.starts_with(kPageOrigin)) return false;
  const std::string_view rest = page_url.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace lumra::manifest
