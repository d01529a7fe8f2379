/*
 * Records, per page, the paths the user picked in file dialogs, and decides whether a calling page
 * may read a path. The program's local pages always may; other pages may read only exact paths
 * recorded under their own page identity.
 */
#include "shell/page_api/chosen_files.h"

#include "lumra/manifest/capability.h"
#include "shell/application.h"

namespace lumra::shell {

// Empty choices return early, because operator[] would otherwise create an empty entry for the
// page.
void ChosenFiles::add(const PageId& page, std::span<const std::string> paths) {
  if (paths.empty()) return;
  pages_[page].insert(paths.begin(), paths.end());
}

bool ChosenFiles::contains(const PageId& page, std::string_view path) const {
  const auto found = pages_.find(page);
  return found != pages_.end() && found->second.contains(path);
}

void ChosenFiles::forget(const PageId& page) {
  pages_.erase(page);
}

// A missing application or window refuses. Paths match as exact strings, so "/a/./x" is not
// "/a/x".
bool page_may_read(const Invocation& invocation, std::string_view path) {
  const Application* app = invocation.app();
  const WebViewWindow* window = app == nullptr ? nullptr : app->window(invocation.window_label());
  if (window == nullptr) return false;
  if (manifest::is_local_page_url(window->committed_uri())) return true;
  const auto chosen = app->state<ChosenFiles>();
  return chosen != nullptr && chosen->contains(window->page(), path);
}

}  // namespace lumra::shell
