#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumra::shell {

// Pure path operations on POSIX paths, "/" the only separator. Nothing here touches the
// file system: ".." is resolved by the text alone, as the web's path helpers do.

// Collapses repeated separators, "." and ".."; keeps one trailing separator when the path
// had one; "" becomes ".". A ".." above the root is dropped; above a relative start it
// is kept.
[[nodiscard]] std::string normalize_path(std::string_view path);
// The non-empty parts joined by "/" and normalised; "." when all are empty.
[[nodiscard]] std::string join_paths(std::span<const std::string> parts);
// From the right, the parts up to and including the last absolute one, prefixed with
// `working_dir` when none is absolute; normalised, without a trailing separator.
[[nodiscard]] std::string resolve_paths(std::span<const std::string> parts,
                                        std::string_view working_dir);
// The path without its last part; trailing separators are ignored. "." for a bare name,
// "/" for the root and the root's children.
[[nodiscard]] std::string path_dirname(std::string_view path);
// The last part, trailing separators ignored, with `suffix` cut off its end when it
// ends with it and is longer.
[[nodiscard]] std::string path_basename(std::string_view path, std::string_view suffix = {});
// The extension of the last part without its dot, none when the part has no dot after
// its first character (".profile" has none; "a." has the empty one).
[[nodiscard]] std::optional<std::string> path_extension(std::string_view path);
[[nodiscard]] bool path_is_absolute(std::string_view path);

}  // namespace lumra::shell
