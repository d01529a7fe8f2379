#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/result.h"

namespace lumra::shell {

// Event names travel from pages into every window's script, so they are held to a
// short, plain alphabet: ASCII letters and digits, "-", "/", ":" and "_".
inline constexpr std::size_t kMaxEventNameBytes = 128;
// A page that keeps listening without ever unlistening is held to this many listeners.
inline constexpr std::size_t kMaxListenersPerWindow = 512;
inline constexpr const char* kInvalidEventNameText =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`, and be at most "
    "128 bytes long";

[[nodiscard]] bool is_valid_event_name(std::string_view name);

// Which document listens to which event. A window gets an event only while its page has a
// listener for that name, so a page the permission gate refuses never sees one. Each
// listener belongs to the document that registered it, named as the bridge's relay names
// it, and the event is addressed to that document alone; the listeners of a window end
// when it navigates or closes. Main thread only.
class EventHub {
 public:
  // The new listener's id, or the refusal text.
  [[nodiscard]] Result<std::uint32_t, std::string> listen(std::string_view window_label,
                                                          std::string_view document,
                                                          std::string_view event);
  // Unknown ids are ignored: an unlisten that races the window's navigation is no fault.
  void unlisten(std::string_view window_label, std::string_view event, std::uint32_t id);
  void forget_window(std::string_view window_label);
  [[nodiscard]] bool is_listening(std::string_view window_label, std::string_view event) const;
  // The documents in the window that listen to the event, each once.
  [[nodiscard]] std::vector<std::string> listening_documents(std::string_view window_label,
                                                             std::string_view event) const;
  [[nodiscard]] std::size_t listener_count(std::string_view window_label) const;

 private:
  struct Listener {
    std::string window_label;
    std::string document;
    std::string event;
  };

  std::map<std::uint32_t, Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

}  // namespace lumra::shell
