#include "shell/page_api/chosen_files.h"

#include "lumra/manifest/capability.h"
#include "shell/application.h"

namespace lumra::shell {

ChosenFiles::Asker ChosenFiles::asker(std::string_view window_label) const {
  const auto found = windows_.find(window_label);
  return Asker{std::string(window_label), found == windows_.end() ? 0 : found->second.document};
}

void ChosenFiles::add(const Asker& asker, std::span<const std::string> paths) {
  Window& window = windows_[asker.window_label];
  if (window.document != asker.document) return;
  window.paths.insert(paths.begin(), paths.end());
}

bool ChosenFiles::contains(std::string_view window_label, std::string_view path) const {
  const auto found = windows_.find(window_label);
  return found != windows_.end() && found->second.paths.contains(path);
}

void ChosenFiles::end_document(std::string_view window_label) {
  const auto found = windows_.find(window_label);
  if (found == windows_.end()) {
    windows_.emplace(std::string(window_label), Window{1, {}});
    return;
  }
  ++found->second.document;
  found->second.paths.clear();
}

bool page_may_read(const Invocation& invocation, std::string_view path) {
  const Application* app = invocation.app();
  const WebViewWindow* window = app == nullptr ? nullptr : app->window(invocation.window_label());
  if (window == nullptr) return false;
  if (manifest::is_local_page_url(window->committed_uri())) return true;
  const auto chosen = app->state<ChosenFiles>();
  return chosen != nullptr && chosen->contains(invocation.window_label(), path);
}

}  // namespace lumra::shell
