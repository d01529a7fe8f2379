#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace lumra::shell {

// Sees a navigation the program started through to its commit. A page whose script never
// yields (a loop without end, or one alert after another) holds its web process, and the
// navigation with it, for good: while the navigation waits, the web process is asked every
// second for an answer, and when none comes within a few seconds it is ended and the
// address loaded again in a fresh one. The program's own navigations always take the
// window back.
class NavigationWatch {
 public:
  // The web view outlives the watch.
  explicit NavigationWatch(WebKitWebView* web_view);
  ~NavigationWatch();
  NavigationWatch(const NavigationWatch&) = delete;
  NavigationWatch& operator=(const NavigationWatch&) = delete;

  // Watches the navigation to `url` that has just started, in place of any before it.
  void start(std::string url);
  // The window has committed a document: the navigation went through.
  void stop();

  // Shared with the pending answers of the web process, which may come after the watch.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumra::shell
