#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "shell/invocation.h"

namespace lumra::shell {

// What a remote page is answered when it names a file the user did not choose for it.
// One text for every such path, so that a page learns nothing of files it may not read:
// not whether they exist, nor what they are.
inline constexpr std::string_view kUnchosenFileText =
    "the page may read only files the user chose for it";

// The files the user picked in a window's open dialog, for the document that asked. A
// choice ends when the window shows another document, so a page that follows in the
// same window inherits none. Main thread only.
class ChosenFiles {
 public:
  // The document a dialog was opened for. An answer that arrives after the window moved
  // on grants the new document nothing.
  struct Asker {
    std::string window_label;
    std::uint64_t document = 0;
  };

  [[nodiscard]] Asker asker(std::string_view window_label) const;
  void add(const Asker& asker, std::span<const std::string> paths);
  [[nodiscard]] bool contains(std::string_view window_label, std::string_view path) const;
  // The window has committed another document, or has gone.
  void end_document(std::string_view window_label);

 private:
  struct Window {
    std::uint64_t document = 0;
    std::set<std::string, std::less<>> paths;
  };

  std::map<std::string, Window, std::less<>> windows_;
};

// Whether the calling page may read the file at `path`: the program's own pages may read
// what the command's own rules allow, every other page only a file the user chose for it.
[[nodiscard]] bool page_may_read(const Invocation& invocation, std::string_view path);

}  // namespace lumra::shell
