/*
 * Settles page calls and reads their arguments. A Responder wraps the delivery callback so that it
 * runs at most once, whatever mix of resolve, reject and destruction reaches it. An Invocation
 * holds one call's payload and a shared pointer to its Responder, and forwards answers to it.
 * Every argument reader goes through find_argument, which refuses a bytes payload, notes the key
 * and yields a pointer or null; each reader then turns null or a wrong type into a refusal naming
 * the key and the command.
 */
#include "shell/invocation.h"

#include <utility>

namespace lumra::shell {

Responder::Responder(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

Responder::~Responder() {
  // A spawned command whose thread ended without answering must still settle the
  // page's promise.
  if (!answered()) reject("command " + command_ + " ended without an answer");
}

// The value is serialised before deliver_once, so a value whose dump throws (for instance a string
// with invalid UTF-8 under the library's strict default) still settles the call, as a rejection
// carrying the library's message.
void Responder::resolve(const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::exception& error) {
    reject(error.what());
    return;
  }
  deliver_once(Answer{true, std::move(text)});
}

// The text is written compact, with non-ASCII characters kept as they are rather than escaped.
void Responder::reject(std::string_view error_text) {
  // An OS error text is not guaranteed to be UTF-8; replacing bad bytes keeps the
  // rejection deliverable instead of losing it.
  deliver_once(Answer{false, Json(std::string(error_text)).dump(-1, ' ', false, Json::error_handler_t::replace)});
}

bool Responder::answered() const { return answered_.test(); }

// The lock lets readers on any thread append while arguments_read copies the list. Once the cap is
// reached, later paths are dropped and the earliest are kept.
void Responder::note_argument(std::string path) {
  const std::lock_guard lock(arguments_lock_);
  // A command reading a long list would otherwise note every member of every element.
  if (arguments_read_.size() < kMaxArgumentsNoted) arguments_read_.push_back(std::move(path));
}

// A copy is returned so the caller can walk it without holding the lock.
std::vector<std::string> Responder::arguments_read() const {
  const std::lock_guard lock(arguments_lock_);
  return arguments_read_;
}

// test_and_set returns the previous state, so only the first caller sees false and delivers. Every
// later answer returns here, including the destructor's reject. The flag is set before deliver_
// runs, so answered() is already true during delivery.
void Responder::deliver_once(Answer answer) {
  if (answered_.test_and_set()) return;
  deliver_(std::move(answer));
}

Invocation::Invocation(std::string command, std::string window_label, Payload payload,
                       Application* app, std::shared_ptr<Responder> responder, std::string document)
    : command_(std::move(command)),
      window_label_(std::move(window_label)),
      payload_(std::move(payload)),
      app_(app),
      responder_(std::move(responder)),
      document_(std::move(document)) {}

std::string Invocation::refusal(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " +
         std::string(reason);
}

// The key is noted before the lookup, so it is recorded even when absent; only a bytes payload
// skips the note. A payload that is no object, such as an array or null, counts as absent for
// every key.
Result<const Json*, std::string> Invocation::find_argument(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) {
    return unexpected(refusal(key, "command " + command_ + " expected a value for key " +
                                       std::string(key) + " but the IPC call used a bytes payload"));
  }
  note_argument(std::string(key));
  const Json& arguments = std::get<Json>(payload_);
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

// With payload {"path": 5} for command read, this gives "invalid args `path` for command `read`:
// invalid type: integer `5`, expected a string". An explicit null is present, so it is refused as
// a type, not as missing.
Result<std::string, std::string> Invocation::take_string(std::string_view key) const {
  auto found = find_argument(key);
  if (!found) return unexpected(found.error());
  const Json* value = *found;
  if (value == nullptr) {
    return unexpected(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  if (!value->is_string()) {
    return unexpected(refusal(key, "invalid type: " + describe_json_value(*value) + ", expected a string"));
  }
  return value->get<std::string>();
}

// An absent key and an explicit null both give an empty optional.
Result<std::optional<std::string>, std::string> Invocation::take_optional_string(
    std::string_view key) const {
  auto found = find_argument(key);
  if (!found) return unexpected(found.error());
  const Json* value = *found;
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return unexpected(refusal(key, "invalid type: " + describe_json_value(*value) + ", expected a string"));
  }
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<bool>, std::string> Invocation::take_optional_bool(std::string_view key) const {
  auto found = find_argument(key);
  if (!found) return unexpected(found.error());
  const Json* value = *found;
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) {
    return unexpected(refusal(key, "invalid type: " + describe_json_value(*value) + ", expected a boolean"));
  }
  return std::optional<bool>(value->get<bool>());
}

// get<double> also accepts integer and unsigned values; integers above 2^53 lose precision.
Result<double, std::string> Invocation::take_number(std::string_view key) const {
  auto found = find_argument(key);
  if (!found) return unexpected(found.error());
  const Json* value = *found;
  if (value == nullptr) {
    return unexpected(
        refusal(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  if (!value->is_number()) {
    return unexpected(
        refusal(key, "invalid type: " + describe_json_value(*value) + ", expected a number"));
  }
  return value->get<double>();
}

// An absent key, a non-object payload and an explicit null all come back as the same null value.
Result<Json, std::string> Invocation::take_value(std::string_view key) const {
  auto found = find_argument(key);
  if (!found) return unexpected(found.error());
  return *found == nullptr ? Json() : **found;
}

// Gives "command save failed: disk full", or "command save failed" without text.
std::string command_failed_text(std::string_view command, std::optional<std::string_view> what) {
  return "command " + std::string(command) + " failed" + (what ? ": " + std::string(*what) : "");
}

// dump keeps a string's quotes. Binary and discarded values fall through to "byte array".
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "byte array";
}

}  // namespace lumra::shell
