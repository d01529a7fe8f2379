#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "shell/invocation.h"
#include "shell/page_id.h"

namespace lumra::shell {

// What a remote page is answered when it names a file the user did not choose for it.
// One text for every such path, so that a page learns nothing of files it may not read:
// not whether they exist, nor what they are.
inline constexpr std::string_view kUnchosenFileText =
    "the page may read only files the user chose for it";

// The files the user picked in an open dialog, for the page that asked. A choice ends
// when its page leaves the window, so a page that follows in the same window inherits
// none. Main thread only.
class ChosenFiles {
 public:
  void add(const PageId& page, std::span<const std::string> paths);
  [[nodiscard]] bool contains(const PageId& page, std::string_view path) const;
  void forget(const PageId& page);

 private:
  std::map<PageId, std::set<std::string, std::less<>>> pages_;
};

// Whether the calling page may read the file at `path`: the program's own pages may read
// what the command's own rules allow, every other page only a file the user chose for it.
[[nodiscard]] bool page_may_read(const Invocation& invocation, std::string_view path);

}  // namespace lumra::shell
