/*
 * Records each event an EventSink receives, as its name, its compact JSON text and the time it
 * came, behind a mutex so emit may run on other threads while a test reads; progress_up_to builds
 * payloads in the same text form to compare against.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "services/transfer/event_sink.h"
#include "support/box_server.h"

namespace lumra::testing_support {

// The events a transfer sent, with the time each was sent.
class RecordingEvents final : public services::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    BoxClock::time_point sent;
  };

  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const std::lock_guard lock(mutex_);
    // dump() with no indent writes compact JSON such as {"done":1,"total":3}, the exact form
    // progress_up_to builds.
    events_.push_back({std::string(name), payload.dump(), BoxClock::now()});
  }

  [[nodiscard]] std::vector<Event> events() const {
    const std::lock_guard lock(mutex_);
    // Returns a copy, so callers iterate without holding the lock.
    return events_;
  }
  [[nodiscard]] std::vector<std::string> payloads() const {
    std::vector<std::string> texts;
    for (const Event& event : events()) texts.push_back(event.payload);
    return texts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The progress payloads of chunks 1 to `done` of `total`.
inline std::vector<std::string> progress_up_to(std::uint64_t done, std::uint64_t total) {
  std::vector<std::string> payloads;
  // For done 2 and total 3 this gives {"done":1,"total":3} and {"done":2,"total":3}; done 0 gives
  // none.
  for (std::uint64_t i = 1; i <= done; ++i) {
    payloads.push_back(R"({"done":)" + std::to_string(i) + R"(,"total":)" + std::to_string(total) +
                       "}");
  }
  return payloads;
}

}  // namespace lumra::testing_support
