#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumra::shell {

// One document shown in one of the program's windows. Every document committed in a
// window's main frame gets a number never given before, so what a page made is never
// mistaken for what the page that replaced it made. Number 0: no document yet.
struct PageId {
  std::string window;
  std::uint64_t document = 0;

  friend auto operator<=>(const PageId&, const PageId&) = default;
};

// What a call of a page that another document has replaced, or whose window went, is
// answered with.
inline constexpr std::string_view kPageLeftText = "the page has left its window";

}  // namespace lumra::shell
