#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "lumra/core/result.h"

namespace lumra::manifest {

// An address pattern of a remote grant in compiled form: the scheme, the host (exactly,
// or any host strictly under it) and a path prefix. Query, fragment and user
// information play no part; the port must be the scheme's default.
struct RemotePattern {
  std::string_view scheme;
  std::string_view host;
  bool any_subdomain = false;
  std::string_view path_prefix;

  [[nodiscard]] bool matches(std::string_view page_url) const;
};

enum class GrantContext { Local, Remote };

// One permission to call one command: from where, and in which windows.
struct GrantEntry {
  GrantContext context = GrantContext::Local;
  RemotePattern remote;  // Remote only
  // Shell glob patterns matched against the calling window's label, case significant.
  std::span<const std::string_view> window_labels;
};

struct CommandGrant {
  std::string_view command;  // "plugin:<plug-in>|<command>"
  std::span<const GrantEntry> entries;
};

// Who is calling. Take every field from the shell's own view of the web view, never from
// anything the page sent.
struct Caller {
  std::string_view window_label;  // "main", "control"
  // The web view's committed URI: the address of the document its main frame shows.
  std::string_view page_url;
  // True only when the call is known to come from the main frame of the web view, whose
  // document page_url then is. The caller counts as local when this holds and page_url
  // is a local page (is_local_page_url); a call from a subframe, or one whose frame is
  // unknown, must pass false, and is then judged as a remote call from page_url.
  bool from_main_frame = false;
};

// Where an allowed call goes. Both names view the command text given to check_call.
struct CallTarget {
  enum class Kind { Plugin, Dispatcher };
  Kind kind = Kind::Dispatcher;
  std::string_view plugin;   // Plugin: the name between "plugin:" and the first "|"
  std::string_view command;  // Plugin: the name after that "|"; Dispatcher: the full name

  bool operator==(const CallTarget&) const = default;
};

// Why a call is refused. The gate itself only refuses by ACL; the shell refuses a call
// that no plug-in or dispatcher command takes as not found, so that every refusal reads
// the same. Both name the command in full, as the page sent it.
struct CallRefusal {
  enum class Kind { NotAllowedByAcl, CommandNotFound };
  Kind kind;
  std::string name;  // the full command name

  [[nodiscard]] std::string message() const;
  bool operator==(const CallRefusal&) const = default;
};

// The application's permission grant: which shell and plug-in commands pages may call,
// from where and in which windows. The program's own lumra_* commands stand in no entry:
// only local pages reach them.
struct AppCapability {
  std::span<const CommandGrant> allowed_commands;  // ascending by command name
  // The application declares no permissions for its own commands, so local pages reach
  // the dispatcher without a grant.
  bool app_commands_declared = false;

  // True when an entry of the command admits the caller by origin and window label.
  [[nodiscard]] bool grants(std::string_view command, const Caller& caller) const;

  // The gate in front of every page call: plug-in commands need a grant from any page;
  // other names go to the dispatcher from local pages and need a grant from remote ones.
  [[nodiscard]] Result<CallTarget, CallRefusal> check_call(std::string_view command,
                                                           const Caller& caller) const;
};

// The compiled-in grant of this program.
[[nodiscard]] const AppCapability& app_capability() noexcept;

// True when an address lies on the program's own page origin "lumra://localhost": the
// origin itself, or followed by a path, query or fragment. Compared byte for byte, as
// the web view reports committed URIs in canonical form.
[[nodiscard]] bool is_local_page_url(std::string_view page_url) noexcept;

}  // namespace lumra::manifest
