/*
 * Keeps every event listener in one map ordered by id, each entry naming its window, its document
 * and its event. listen checks the name and the window's listener count before it hands out the
 * next id. unlisten and forget_window remove entries, and is_listening and listening_documents
 * answer delivery questions by scanning the whole map.
 */
#include "shell/event_hub.h"

#include <algorithm>

namespace lumra::shell {

// Empty names and names longer than kMaxEventNameBytes fail before any character is looked at; the
// check is bytewise, so any non-ASCII byte fails.
bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventNameBytes) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

Result<std::uint32_t, std::string> EventHub::listen(std::string_view window_label,
                                                    std::string_view document,
                                                    std::string_view event) {
  if (!is_valid_event_name(event)) {
    return unexpected(std::string(kInvalidEventNameText));
  }
  // The count is taken before the new entry is added, so a window may hold exactly
  // kMaxListenersPerWindow listeners; the 513th listen is refused.
  if (listener_count(window_label) >= kMaxListenersPerWindow) {
    return unexpected(std::string("too many event listeners in this window"));
  }
  // Ids start at 1 and rise by one per accepted listen; a refused call uses none.
  const std::uint32_t id = next_id_++;
  listeners_.emplace(
      id, Listener{std::string(window_label), std::string(document), std::string(event)});
  return id;
}

void EventHub::unlisten(std::string_view window_label, std::string_view event, std::uint32_t id) {
  const auto found = listeners_.find(id);
  // A page removes only its own window's listeners.
  if (found != listeners_.end() && found->second.window_label == window_label &&
      found->second.event == event) {
    // The event name must match too, so an unlisten naming another event leaves the listener in
    // place.
    listeners_.erase(found);
  }
}

void EventHub::forget_window(std::string_view window_label) {
  std::erase_if(listeners_,
                [&](const auto& entry) { return entry.second.window_label == window_label; });
}

bool EventHub::is_listening(std::string_view window_label, std::string_view event) const {
  return std::ranges::any_of(listeners_, [&](const auto& entry) {
    return entry.second.window_label == window_label && entry.second.event == event;
  });
}

std::vector<std::string> EventHub::listening_documents(std::string_view window_label,
                                                       std::string_view event) const {
  std::vector<std::string> documents;
  for (const auto& [id, listener] : listeners_) {
    if (listener.window_label != window_label || listener.event != event) continue;
    // The linear search keeps each document once, in the order first met, which is ascending id.
    if (std::ranges::find(documents, listener.document) == documents.end()) {
      documents.push_back(listener.document);
    }
  }
  return documents;
}

std::size_t EventHub::listener_count(std::string_view window_label) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      listeners_, [&](const auto& entry) { return entry.second.window_label == window_label; }));
}

}  // namespace lumra::shell
