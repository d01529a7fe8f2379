#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace lumra::services {

// Where services send named events for the pages; the desktop shell implements it. Services
// never see a window or the GTK thread.
class EventSink {
 public:
  EventSink() = default;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  virtual ~EventSink() = default;

  // Delivers the event to every page that listens for it. Callable from any thread.
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace lumra::services
