/*
 * Implements the text-only path rules. split_parts cuts a path into its non-empty parts and
 * normalize_path rebuilds the path from them. join_paths and resolve_paths first build a single
 * string and then pass it to normalize_path. path_dirname and path_basename work from the last
 * separator once trailing separators are trimmed, and path_extension reads the basename.
 */
#include "shell/page_api/path_rules.h"

#include <algorithm>
#include <vector>

namespace lumra::shell {
namespace {

// Empty parts from leading, repeated or trailing slashes are skipped. The loop runs until start
// passes the size so that the last part is taken, e.g. "a//b/" gives {"a", "b"}.
std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A lone "/" is kept so the root stays the root, while "a//" becomes "a".
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view part : split_parts(path)) {
    if (part == ".") continue;
    // For example, "../a/.." keeps the first "..", then pops "a", giving "..". In "/.." the ".."
    // is dropped, giving "/".
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string normal = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) normal += '/';
    normal += kept[i];
  }
  // When every part cancels out, "a/.." gives "." and "a/../" gives "./".
  if (normal.empty()) return path.ends_with('/') ? "./" : ".";
  if (path.ends_with('/') && normal != "/") normal += '/';
  return normal;
}

std::string join_paths(std::span<const std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize_path(joined);
}

std::string resolve_paths(std::span<const std::string> parts, std::string_view working_dir) {
  std::string resolved;
  bool absolute = false;
  // Walking from the right stops after the first absolute part, so {"/x", "/y", "z"} gives "/y/z".
  for (auto part = parts.rbegin(); part != parts.rend() && !absolute; ++part) {
    if (part->empty()) continue;
    resolved = resolved.empty() ? *part : *part + "/" + resolved;
    absolute = path_is_absolute(*part);
  }
  if (!absolute) {
    resolved =
        resolved.empty() ? std::string(working_dir) : std::string(working_dir) + "/" + resolved;
  }
  return std::string(without_trailing_separators(normalize_path(resolved)));
}

std::string path_dirname(std::string_view path) {
  const std::string_view trimmed = without_trailing_separators(path);
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return ".";
  const std::string_view parent = without_trailing_separators(trimmed.substr(0, slash));
  // A slash only at the start leaves an empty parent, so "/a" gives "/".
  return parent.empty() ? "/" : std::string(parent);
}

std::string path_basename(std::string_view path, std::string_view suffix) {
  std::string_view name = without_trailing_separators(path);
  if (name == "/") return {};
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) {
    name.remove_suffix(suffix.size());
  }
  return std::string(name);
}

std::optional<std::string> path_extension(std::string_view path) {
  const std::string name = path_basename(path);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension. Without the ".." check, ".." would get
  // the empty extension.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool path_is_absolute(std::string_view path) {
  return path.starts_with('/');
}

}  // namespace lumra::shell
