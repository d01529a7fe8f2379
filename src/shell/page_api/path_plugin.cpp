/*
 * Exposes pure path operations to pages as the "path" namespace, and maps numbered base
 * directories to folders of the user's session. A page's call reaches handle, which looks the
 * command name up in a table of member handlers. Each handler reads its arguments through the
 * shared argument helpers, refusing a text over 4096 bytes or a list over 256 parts before any
 * work is done, and then hands the strings to the path_rules functions. resolve uses the process's
 * current working directory as its base. The only state is the app identifier, which names the
 * app's own folders.
 */
#include "shell/page_api/path_plugin.h"

#include <glib.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "shell/command_table.h"
#include "shell/gobject.h"
#include "shell/page_api/path_rules.h"
#include "shell/page_namespace.h"
#include "shell/plugin_arguments.h"

namespace lumra::shell {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxPathParts = 256;

using Outcome = Result<Json, std::string>;

// Pure path operations; resolveDirectory takes the directory numbers of the native side.
constexpr NamespaceFunction kPageFunctions[] = {
    {"normalize", "normalize", "path"},
    {"join", "join", "...paths"},
    {"resolve", "resolve", "...paths"},
    {"dirname", "dirname", "path"},
    {"basename", "basename", "path, ext"},
    {"extname", "extname", "path"},
    {"isAbsolute", "is_absolute", "path"},
    {"resolveDirectory", "resolve_directory", "directory, path"},
};

// A null or empty folder becomes no value, so resolve_directory refuses with "no folder" rather
// than answering with an empty path. An unset special directory, for which glib returns null,
// takes this way.
std::optional<std::string> text_of(const char* folder) {
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return std::string(folder);
}

std::optional<std::string> special(GUserDirectory directory) {
  return text_of(g_get_user_special_dir(directory));
}

// readlink does not add a terminating NUL, so the returned length, not the buffer's end, bounds
// the text. An error (-1) or an empty link gives no folder.
std::optional<std::string> executable_folder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return std::nullopt;
  return path_dirname(std::string_view(path, static_cast<std::size_t>(length)));
}

// Joins with a slash and then normalizes, so a base of "/home/u/.config" and a rest of "app" give
// "/home/u/.config/app". A rest that holds ".." is resolved by normalize_path.
std::string under(const char* base, std::string_view rest) {
  return normalize_path(std::string(base) + "/" + std::string(rest));
}

class PathPlugin final : public Plugin {
 public:
  explicit PathPlugin(std::string app_identifier) : app_identifier_(std::move(app_identifier)) {}

  std::string_view name() const override { return "path"; }

  Result<void, ShellError> initialise(Application&, const Json&) override { return {}; }

  std::string page_script() const override { return namespace_script("path", kPageFunctions); }

  // Each command name maps to a member handler; dispatch_command makes the call and sends back its
  // outcome.
  bool handle(std::string_view command, Invocation& invocation) override {
    static constexpr CommandRow<PathPlugin> kCommands[] = {
        {"normalize", &PathPlugin::normalize},
        {"dirname", &PathPlugin::dirname},
        {"is_absolute", &PathPlugin::is_absolute},
        {"extname", &PathPlugin::extname},
        {"basename", &PathPlugin::basename},
        {"join", &PathPlugin::join},
        {"resolve", &PathPlugin::resolve},
        {"resolve_directory", &PathPlugin::resolve_directory},
    };
    return dispatch_command(*this, kCommands, command, invocation);
  }

 private:
  // A missing or oversized "path" is refused before the operation runs, so operations only ever
  // see a bounded text.
  template <class Operation>
  static Outcome on_path(const Invocation& invocation, Operation operation) {
    auto path = take_text(invocation, "path", kMaxPathBytes);
    if (!path) return unexpected(path.error());
    return operation(*path);
  }

  // The page script gathers "...paths" into the "paths" array. The first element that is not an
  // acceptable text refuses the whole call, so nothing is joined from a partial list.
  template <class Operation>
  static Outcome on_parts(const Invocation& invocation, Operation operation) {
    auto found = take_required(invocation, "paths");
    if (!found) return unexpected(found.error());
    if (!(*found)->is_array() || (*found)->size() > kMaxPathParts) {
      return unexpected(argument_refusal(
          invocation, "paths", "expected at most " + std::to_string(kMaxPathParts) + " texts"));
    }
    std::vector<std::string> parts;
    for (const Json& part : **found) {
      auto text = text_value(invocation, "paths", part, kMaxPathBytes);
      if (!text) return unexpected(text.error());
      parts.push_back(std::move(*text));
    }
    return operation(parts);
  }

  Outcome normalize(const Invocation& invocation) {
    return on_path(invocation, [](const std::string& p) { return Json(normalize_path(p)); });
  }

  Outcome dirname(const Invocation& invocation) {
    return on_path(invocation, [](const std::string& p) { return Json(path_dirname(p)); });
  }

  Outcome is_absolute(const Invocation& invocation) {
    return on_path(invocation, [](const std::string& p) { return Json(path_is_absolute(p)); });
  }

  Outcome join(const Invocation& invocation) {
    return on_parts(invocation,
                    [](const std::vector<std::string>& parts) { return Json(join_paths(parts)); });
  }

  // The working directory is read on every call, so a change of directory in the process changes
  // later answers. GCharPtr frees glib's string.
  Outcome resolve(const Invocation& invocation) {
    return on_parts(invocation, [](const std::vector<std::string>& parts) {
      GCharPtr working_dir(g_get_current_dir());
      return Json(resolve_paths(parts, working_dir.get()));
    });
  }

  // When path_extension finds no extension, the call is refused with a fixed message instead of
  // answering with an empty text.
  Outcome extname(const Invocation& invocation) {
    auto path = take_text(invocation, "path", kMaxPathBytes);
    if (!path) return unexpected(path.error());
    auto extension = path_extension(*path);
    if (!extension) return unexpected(std::string("Couldn't get the extension of the file"));
    return Json(*extension);
  }

  Outcome basename(const Invocation& invocation) {
    auto path = take_text(invocation, "path", kMaxPathBytes);
    if (!path) return unexpected(path.error());
    // An absent ext is passed on as an empty string.
    auto ext = take_optional_text(invocation, "ext", kMaxPathBytes);
    if (!ext) return unexpected(ext.error());
    return Json(path_basename(*path, ext->value_or("")));
  }

  // The number is checked before the path is read. An unknown number, or a folder glib cannot
  // name, is refused with the number in the message. With a null or absent path the folder alone
  // is the answer; otherwise, for example, 3 with "a/b" gives the config directory joined with
  // "a/b".
  Outcome resolve_directory(const Invocation& invocation) {
    auto directory = take_unsigned(invocation, "directory");
    if (!directory) return unexpected(directory.error());
    auto rest = take_optional(invocation, "path");
    if (!rest) return unexpected(rest.error());
    std::optional<std::string> folder = base_folder(*directory);
    if (!folder)
      return unexpected("unknown path: no folder for directory " + std::to_string(*directory));
    if (*rest == nullptr) return Json(*folder);
    auto text = text_value(invocation, "path", **rest, kMaxPathBytes);
    if (!text) return unexpected(text.error());
    const std::string parts[] = {*folder, *text};
    return Json(join_paths(parts));
  }

  // Some numbers share a folder (4 and 5, 14 and 15). Numbers 13 to 17 are folders named after the
  // app identifier, and 17 adds "logs" under the data one.
  std::optional<std::string> base_folder(std::uint64_t directory) const {
    switch (directory) {
      case 1:
        return special(G_USER_DIRECTORY_MUSIC);
      case 2:
        return text_of(g_get_user_cache_dir());
      case 3:
        return text_of(g_get_user_config_dir());
      case 4:
      case 5:
        return text_of(g_get_user_data_dir());
      case 6:
        return special(G_USER_DIRECTORY_DOCUMENTS);
      case 7:
        return special(G_USER_DIRECTORY_DOWNLOAD);
      case 8:
        return special(G_USER_DIRECTORY_PICTURES);
      case 9:
        return special(G_USER_DIRECTORY_PUBLIC_SHARE);
      case 10:
        return special(G_USER_DIRECTORY_VIDEOS);
      case 11:
        return executable_folder();
      case 12:
        return text_of(g_get_tmp_dir());
      case 13:
        return under(g_get_user_config_dir(), app_identifier_);
      case 14:
      case 15:
        return under(g_get_user_data_dir(), app_identifier_);
      case 16:
        return under(g_get_user_cache_dir(), app_identifier_);
      case 17:
        return under(g_get_user_data_dir(), app_identifier_ + "/logs");
      case 18:
        return special(G_USER_DIRECTORY_DESKTOP);
      case 19:
        return under(g_get_home_dir(), ".local/bin");
      case 20:
        return under(g_get_user_data_dir(), "fonts");
      case 21:
        return text_of(g_get_home_dir());
      case 22:
        return text_of(g_get_user_runtime_dir());
      case 23:
        return special(G_USER_DIRECTORY_TEMPLATES);
      default:
        return std::nullopt;
    }
  }

  std::string app_identifier_;
};

}  // namespace

// The class lives in an anonymous namespace, so this factory is the only way to create it from
// outside this file.
std::unique_ptr<Plugin> make_path_plugin(std::string app_identifier) {
  return std::make_unique<PathPlugin>(std::move(app_identifier));
}

}  // namespace lumra::shell
