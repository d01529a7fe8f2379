/*
 * Reads and checks the arguments of plug-in commands from an invocation's JSON payload, turning
 * each mismatch into a refusal text through `argument_refusal`. The `take_` functions read
 * top-level arguments: `take_optional` finds one, `take_required` adds the presence check, and the
 * typed takers add the type check of the matching `_value` function. `find_member` and the
 * `optional_` functions do the same for members of a nested object, naming them by path. Each
 * lookup records the key or path it asked for through `note_argument`, whether or not the value is
 * there.
 */
#include "shell/plugin_arguments.h"

#include <limits>
#include <utility>
#include <variant>

#include "shell/application.h"

namespace lumra::shell {
namespace {

// Gives "invalid type: <description of the value>, expected <expected>", with the description
// worded by `describe_json_value`.
std::string expected_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

}  // namespace

// With no application or no window of that label, the page gets document 0, the number `PageId`
// reserves for "no document yet".
PageId caller_page(const Invocation& invocation) {
  const WebViewWindow* window =
      invocation.app() == nullptr ? nullptr : invocation.app()->window(invocation.window_label());
  return window == nullptr ? PageId{invocation.window_label(), 0} : window->page();
}

std::string argument_refusal(const Invocation& invocation, std::string_view key,
                             std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + invocation.command() +
         "`: " + std::string(reason);
}

Result<const Json*, std::string> take_optional(const Invocation& invocation, std::string_view key) {
  const Json* arguments = std::get_if<Json>(&invocation.payload());
  // A bytes payload has no keys, so even an optional argument is refused rather than read as
  // absent.
  if (arguments == nullptr) {
    return unexpected(argument_refusal(invocation, key,
                                       "command " + invocation.command() +
                                           " expected a value for key " + std::string(key) +
                                           " but the IPC call used a bytes payload"));
  }
  // Noted before the object check, so the key is recorded even when the payload is no object or
  // lacks it.
  invocation.note_argument(std::string(key));
  // A payload that is no object reads as absent, not as a refusal.
  if (!arguments->is_object()) return nullptr;
  const auto found = arguments->find(key);
  // An explicit null reads the same as a missing key.
  if (found == arguments->end() || found->is_null()) return nullptr;
  return &*found;
}

Result<const Json*, std::string> take_required(const Invocation& invocation, std::string_view key) {
  auto found = take_optional(invocation, key);
  // The bytes-payload refusal passes through unchanged.
  if (!found) return found;
  if (*found == nullptr) {
    return unexpected(argument_refusal(
        invocation, key,
        "command " + invocation.command() + " missing required key " + std::string(key)));
  }
  return found;
}

Result<std::string, std::string> text_value(const Invocation& invocation, std::string_view key,
                                            const Json& value, std::size_t max_bytes) {
  if (!value.is_string()) {
    return unexpected(argument_refusal(invocation, key, expected_type(value, "a string")));
  }
  // Length is counted in bytes of the UTF-8 text, not characters. For example, with `max_bytes` 4,
  // "héllo" (6 bytes) is refused; `max_bytes` 0 admits only "".
  std::string text = value.get<std::string>();
  if (text.size() > max_bytes) {
    return unexpected(
        argument_refusal(invocation, key, "longer than " + std::to_string(max_bytes) + " bytes"));
  }
  return text;
}

Result<std::string, std::string> take_text(const Invocation& invocation, std::string_view key,
                                           std::size_t max_bytes) {
  auto found = take_required(invocation, key);
  if (!found) return unexpected(found.error());
  // Dereferencing is sound here, because `take_required` refused a null pointer.
  return text_value(invocation, key, **found, max_bytes);
}

Result<std::optional<std::string>, std::string> take_optional_text(const Invocation& invocation,
                                                                   std::string_view key,
                                                                   std::size_t max_bytes) {
  auto found = take_optional(invocation, key);
  if (!found) return unexpected(found.error());
  // Absent or null gives an empty optional, not a refusal.
  if (*found == nullptr) return std::optional<std::string>();
  auto text = text_value(invocation, key, **found, max_bytes);
  if (!text) return unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// For example, ("options", "title") gives "options.title".
std::string member_path(std::string_view owner_path, std::string_view key) {
  return std::string(owner_path) + "." + std::string(key);
}

// For example, ("options.filters", 2) gives "options.filters[2]".
std::string element_path(std::string_view list_path, std::size_t index) {
  return std::string(list_path) + "[" + std::to_string(index) + "]";
}

const Json* find_member(const Invocation& invocation, const Json& owner,
                        std::string_view owner_path, std::string_view key) {
  // The full path is recorded, such as "options.title", not the bare key.
  invocation.note_argument(member_path(owner_path, key));
  // An owner that is no object makes every member read as absent, not as a refusal.
  if (!owner.is_object()) return nullptr;
  const auto found = owner.find(key);
  return found == owner.end() || found->is_null() ? nullptr : &*found;
}

Result<Json, std::string> take_object(const Invocation& invocation, std::string_view key) {
  auto found = take_optional(invocation, key);
  if (!found) return unexpected(found.error());
  // An absent or null object gives `{}`, so callers can read members without a presence check.
  if (*found == nullptr) return Json::object();
  auto object = object_value(invocation, key, **found);
  if (!object) return unexpected(object.error());
  // Returns a copy, so it outlives the payload.
  return **object;
}

Result<std::optional<std::string>, std::string> optional_text_value(const Invocation& invocation,
                                                                    const Json& owner,
                                                                    std::string_view owner_path,
                                                                    std::string_view key,
                                                                    std::size_t max_bytes) {
  const Json* found = find_member(invocation, owner, owner_path, key);
  if (found == nullptr) return std::optional<std::string>();
  // The refusal names the full path, such as "invalid args `options.title` …".
  auto text = text_value(invocation, member_path(owner_path, key), *found, max_bytes);
  if (!text) return unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<bool>, std::string> optional_bool_value(const Invocation& invocation,
                                                             const Json& owner,
                                                             std::string_view owner_path,
                                                             std::string_view key) {
  const Json* found = find_member(invocation, owner, owner_path, key);
  if (found == nullptr) return std::optional<bool>();
  // A member of the wrong type is refused with its path, unlike an absent one.
  auto flag = bool_value(invocation, member_path(owner_path, key), *found);
  if (!flag) return unexpected(flag.error());
  return std::optional<bool>(*flag);
}

Result<bool, std::string> bool_value(const Invocation& invocation, std::string_view key,
                                     const Json& value) {
  if (!value.is_boolean()) {
    return unexpected(argument_refusal(invocation, key, expected_type(value, "a boolean")));
  }
  return value.get<bool>();
}

Result<double, std::string> number_value(const Invocation& invocation, std::string_view key,
                                         const Json& value) {
  if (!value.is_number()) {
    return unexpected(argument_refusal(invocation, key, expected_type(value, "a number")));
  }
  // Any JSON number, integer or fraction, is read as a double; integers beyond 2^53 lose
  // precision.
  return value.get<double>();
}

Result<const Json*, std::string> object_value(const Invocation& invocation, std::string_view key,
                                              const Json& value) {
  if (!value.is_object()) {
    return unexpected(argument_refusal(invocation, key, expected_type(value, "a map")));
  }
  return &value;
}

Result<const Json*, std::string> list_value(const Invocation& invocation, std::string_view key,
                                            const Json& value, std::size_t max_elements) {
  if (!value.is_array()) {
    return unexpected(argument_refusal(invocation, key, expected_type(value, "a sequence")));
  }
  // For example, with `max_elements` 3, a list of four is refused; an object is refused as no
  // sequence, whatever its size.
  if (value.size() > max_elements) {
    return unexpected(argument_refusal(invocation, key,
                                       "more than " + std::to_string(max_elements) + " elements"));
  }
  return &value;
}

Result<bool, std::string> take_bool(const Invocation& invocation, std::string_view key) {
  auto found = take_required(invocation, key);
  if (!found) return unexpected(found.error());
  return bool_value(invocation, key, **found);
}

Result<std::uint64_t, std::string> take_unsigned(const Invocation& invocation,
                                                 std::string_view key) {
  auto found = take_required(invocation, key);
  if (!found) return unexpected(found.error());
  // Only values held as unsigned integers pass; negative and floating-point numbers are refused.
  if (!(*found)->is_number_unsigned()) {
    return unexpected(
        argument_refusal(invocation, key, expected_type(**found, "a non-negative integer")));
  }
  return (*found)->get<std::uint64_t>();
}

Result<ResourceId, std::string> rid_value(const Invocation& invocation, std::string_view key,
                                          const Json& value) {
  // Values above the largest `ResourceId` are refused before the cast, so the cast never wraps one
  // into another id.
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<ResourceId>::max()) {
    return unexpected(argument_refusal(invocation, key, expected_type(value, "a resource id")));
  }
  return static_cast<ResourceId>(value.get<std::uint64_t>());
}

Result<ResourceId, std::string> take_rid(const Invocation& invocation, std::string_view key) {
  auto found = take_required(invocation, key);
  if (!found) return unexpected(found.error());
  return rid_value(invocation, key, **found);
}

// Success resolves with the JSON value; failure rejects with the refusal text as it stands.
void answer(const Invocation& invocation, const Result<Json, std::string>& outcome) {
  if (outcome) {
    invocation.resolve(*outcome);
  } else {
    invocation.reject(outcome.error());
  }
}

}  // namespace lumra::shell
