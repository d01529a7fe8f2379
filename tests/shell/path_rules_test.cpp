// The path module's operations, each checked against one table of POSIX cases.
#include "shell/page_api/path_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumra::shell {
namespace {

// One input path and the one string the function under test must give for it. The path is streamed
// after a failing check to name the case.
struct OneArgumentCase {
  const char* path;
  const char* expected;
};

// The filesystem is never consulted. "/../a" gives "/a" because a parent of the root stays at the
// root, while the relative "a/../.." keeps the ".." it cannot cancel. An empty path gives ".", and
// a trailing separator survives, as "a/b/../" gives "a/".
TEST(PathRules, NormalizeCollapsesSeparatorsDotsAndParentsByTextAlone) {
  const OneArgumentCase cases[] = {
      {"", "."},       {".", "."},           {"./", "./"},
      {"/", "/"},      {"//a//b/", "/a/b/"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"a/../..", ".."},    {"../a/../../b", "../../b"},
      {"a/b/..", "a"}, {"a/b/../", "a/"},    {"/a/b/c/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.path), c.expected) << c.path;
}

TEST(PathRules, DirnameAndBasenameIgnoreTrailingSeparators) {
  // "//a//b//" gives "//a": trailing separators are dropped, but the doubled separator inside what
  // remains is kept.
  const OneArgumentCase dirnames[] = {
      {"/path/to/file.html", "/path/to"},
      {"a/b/", "a"},
      {"a", "."},
      {"", "."},
      {"/a", "/"},
      {"/", "/"},
      {"//a//b//", "//a"},
  };
  for (const auto& c : dirnames) EXPECT_EQ(path_dirname(c.path), c.expected) << c.path;
  const OneArgumentCase basenames[] = {
      {"/path/to/file.html", "file.html"}, {"a/b/", "b"}, {"a", "a"}, {"/", ""}, {"", ""},
  };
  for (const auto& c : basenames) EXPECT_EQ(path_basename(c.path), c.expected) << c.path;
  // A suffix is removed only when it matches and is not the whole name, so "/a/.html" stays
  // ".html".
  EXPECT_EQ(path_basename("/a/file.html", ".html"), "file");
  EXPECT_EQ(path_basename("/a/.html", ".html"), ".html");
  EXPECT_EQ(path_basename("/a/file.html", ".txt"), "file.html");
}

TEST(PathRules, ExtensionHasNoDotAndDotFilesHaveNone) {
  // None means the path has no extension, while an empty string means it ends in a dot. "dir.d/"
  // gives "d" because the trailing separator is ignored.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/path/to/file.html", "html"}, {"archive.tar.gz", "gz"}, {"a.", ""},
      {".profile", std::nullopt},     {"noext", std::nullopt},  {"dir.d/", "d"},
      {"..", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(path_extension(path), expected) << path;
}

TEST(PathRules, JoinAndResolve) {
  // join_paths normalizes the joined text, and a later absolute part does not reset it: "a" and
  // "/b" give "a/b".
  EXPECT_EQ(join_paths(std::vector<std::string>{"/a", "b/", "../c", "d"}), "/a/c/d");
  EXPECT_EQ(join_paths(std::vector<std::string>{"", ""}), ".");
  EXPECT_EQ(join_paths(std::vector<std::string>{"a", "/b"}), "a/b");
  // resolve_paths starts over at each absolute part and begins from the given working folder. An
  // empty list gives that folder, and "/.." stops at the root.
  EXPECT_EQ(resolve_paths(std::vector<std::string>{"a", "/b", "c/"}, "/work"), "/b/c");
  EXPECT_EQ(resolve_paths(std::vector<std::string>{"a", "../b"}, "/work/dir"), "/work/dir/b");
  EXPECT_EQ(resolve_paths(std::vector<std::string>{}, "/work"), "/work");
  EXPECT_EQ(resolve_paths(std::vector<std::string>{"/.."}, "/work"), "/");
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_FALSE(path_is_absolute("x/y"));
  EXPECT_FALSE(path_is_absolute(""));
}

}  // namespace
}  // namespace lumra::shell
