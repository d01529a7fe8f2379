// Page namespace `NativeBridge.event`:
//   listen(event, handler) -> Promise<unlisten>  handler({event, payload}) runs for each
//                                                delivery; unlisten() ends it
//   once(event, handler)   -> Promise<unlisten>  the same, for one delivery
//   emit(event, payload)   -> Promise<null>      to every window that listens; a remote
//                                                page's, only windows showing its origin
//   emitTo(label, event, payload) -> Promise<null>  to that window alone, on the same terms
//                                                (a payload of at most kMaxEventPayloadBytes)
// Commands: listen {event} -> listener id; unlisten {event, eventId}; emit {event,
// payload}; emit_to {target: label or {label}, event, payload}.
#include "shell/page_api/event_module.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "shell/application.h"
#include "shell/plugin_arguments.h"

namespace lumra::shell {
namespace {

// The handlers live in the page; the native side only learns which events the document
// wants. Deliveries arrive from the bridge's relay, which passes on only those addressed
// to this document, as DOM events carrying {event, payload} as JSON text, parsed here, so
// a payload is never run as script.
constexpr const char* kEventScript = R"JS((function () {
  'use strict';
  var bridge = window.NativeBridge;
  if (!bridge || !bridge.core) return;
  var invoke = bridge.core.invoke;
  var handlers = new Map();
  window.addEventListener('lumra-bridge-event', function (event) {
    if (typeof event.detail !== 'string') return;
    var delivery;
    try { delivery = JSON.parse(event.detail); } catch (e) { return; }
    var set = handlers.get(delivery.event);
    if (!set || set.size === 0) return;
    Array.from(set).forEach(function (entry) {
      try { entry({ event: delivery.event, payload: delivery.payload }); } catch (e) { console.error(e); }
    });
  });
  function listen(event, handler) {
    var name = String(event);
    var set = handlers.get(name) || new Set();
    handlers.set(name, set);
    var entry = function (delivery) { handler(delivery); };
    set.add(entry);
    return invoke('plugin:event|listen', { event: name }).then(function (id) {
      var removed = false;
      return function () {
        if (removed) return Promise.resolve(null);
        removed = true;
        set.delete(entry);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    }, function (error) { set.delete(entry); throw error; });
  }
  function once(event, handler) {
    var fired = false;
    var listening = listen(event, function (delivery) {
      if (fired) return;
      fired = true;
      listening.then(function (unlisten) { unlisten(); });
      handler(delivery);
    });
    return listening;
  }
  bridge.event = Object.freeze({
    listen: listen,
    once: once,
    emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); },
    emitTo: function (target, event, payload) {
      return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
    }
  });
})();
)JS";

// The window label an emit_to names: the label itself, or an object that carries one.
Result<std::string, std::string> target_label(const Invocation& invocation) {
  auto target = invocation.take_value("target");
  if (!target) return unexpected(target.error());
  if (target->is_string()) return target->get<std::string>();
  if (target->is_object()) {
    const auto label = target->find("label");
    if (label != target->end() && label->is_string()) return label->get<std::string>();
  }
  return unexpected("invalid args `target` for command `" + invocation.command() +
                    "`: expected a window label or an object with a `label`");
}

// At most `budget` less the fewest bytes of JSON `value` can be written in; below zero, it
// cannot be written in `budget` bytes. Stops as soon as it is below zero, so a large value
// is told apart without being written. Nesting is held by the bridge's parser.
std::ptrdiff_t budget_left(const Json& value, std::ptrdiff_t budget) {
  switch (value.type()) {
    case Json::value_t::string:
      return budget - 2 - static_cast<std::ptrdiff_t>(value.get_ref<const std::string&>().size());
    case Json::value_t::array:
      budget -= 1 + static_cast<std::ptrdiff_t>(std::max<std::size_t>(value.size(), 1));
      for (const Json& element : value) {
        if (budget < 0) break;
        budget = budget_left(element, budget);
      }
      return budget;
    case Json::value_t::object:
      budget -= 1 + static_cast<std::ptrdiff_t>(std::max<std::size_t>(value.size(), 1));
      for (const auto& [key, member] : value.items()) {
        if (budget < 0) break;
        budget = budget_left(member, budget - 3 - static_cast<std::ptrdiff_t>(key.size()));
      }
      return budget;
    case Json::value_t::null:
    case Json::value_t::boolean:
      return budget - 4;
    default:
      return budget - 1;
  }
}

// The payload as JSON text, or the refusal of one too large to pass to every window.
Result<std::string, std::string> payload_text(const Json& payload) {
  const std::string refusal = "the event payload is larger than " +
                              std::to_string(kMaxEventPayloadBytes) + " bytes of JSON";
  const auto budget = static_cast<std::ptrdiff_t>(kMaxEventPayloadBytes);
  if (budget_left(payload, budget) < 0) return unexpected(refusal);
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxEventPayloadBytes) return unexpected(refusal);
  return text;
}

class EventModule final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  Result<void, ShellError> initialise(Application&, const Json&) override { return {}; }

  std::string page_script() const override { return kEventScript; }

  bool handle(std::string_view command, Invocation& invocation) override {
    if (command == "listen") {
      listen(invocation);
    } else if (command == "unlisten") {
      unlisten(invocation);
    } else if (command == "emit" || command == "emit_to") {
      emit(invocation, command == "emit_to");
    } else {
      return false;
    }
    return true;
  }

 private:
  static void listen(Invocation& invocation) {
    auto event = invocation.take_string("event");
    if (!event) return invocation.reject(event.error());
    auto id =
        invocation.app()->events().listen(invocation.window_label(), invocation.document(), *event);
    if (!id) return invocation.reject(id.error());
    invocation.resolve(*id);
  }

  static void unlisten(Invocation& invocation) {
    auto event = invocation.take_string("event");
    if (!event) return invocation.reject(event.error());
    auto id = invocation.take_number("eventId");
    if (!id) return invocation.reject(id.error());
    if (*id >= 0 && *id <= std::numeric_limits<std::uint32_t>::max() && std::trunc(*id) == *id) {
      invocation.app()->events().unlisten(invocation.window_label(), *event,
                                          static_cast<std::uint32_t>(*id));
    }
    invocation.resolve(nullptr);
  }

  static void emit(Invocation& invocation, bool to_one_window) {
    auto event = invocation.take_string("event");
    if (!event) return invocation.reject(event.error());
    if (!is_valid_event_name(*event)) return invocation.reject(kInvalidEventNameText);
    // Read in place: a payload too large to pass on is refused without a copy of it.
    auto payload = take_optional(invocation, "payload");
    if (!payload) return invocation.reject(payload.error());
    auto text = payload_text(*payload == nullptr ? Json() : **payload);
    if (!text) return invocation.reject(text.error());
    std::optional<std::string> target;
    if (to_one_window) {
      auto label = target_label(invocation);
      if (!label) return invocation.reject(label.error());
      target = std::move(*label);
    }
    invocation.app()->emit_from_page(invocation.window_label(), std::move(target),
                                     std::move(*event), std::move(*text));
    invocation.resolve(nullptr);
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_module() {
  return std::make_unique<EventModule>();
}

}  // namespace lumra::shell
