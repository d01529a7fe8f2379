#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumra/core/result.h"
#include "shell/invocation.h"
#include "shell/json.h"
#include "shell/resource_table.h"

namespace lumra::shell {

// Argument readers of the plug-in commands. Every refusal is the complete text the call
// is rejected with, worded like the dispatcher's: "invalid args `key` for command `name`:
// reason".
[[nodiscard]] std::string argument_refusal(const Invocation& invocation, std::string_view key,
                                           std::string_view reason);

// The argument, which must be present and not null.
[[nodiscard]] Result<const Json*, std::string> take_required(const Invocation& invocation,
                                                             std::string_view key);
// The argument, or null when absent or null.
[[nodiscard]] Result<const Json*, std::string> take_optional(const Invocation& invocation,
                                                             std::string_view key);

// A text of at most `max_bytes` bytes; page texts that end up in the desktop's widgets
// are bounded so a page cannot make them hold megabytes.
[[nodiscard]] Result<std::string, std::string> take_text(const Invocation& invocation,
                                                         std::string_view key,
                                                         std::size_t max_bytes);
// The same text, or nothing when the argument is absent or null.
[[nodiscard]] Result<std::optional<std::string>, std::string> take_optional_text(
    const Invocation& invocation, std::string_view key, std::size_t max_bytes);
[[nodiscard]] Result<bool, std::string> take_bool(const Invocation& invocation,
                                                  std::string_view key);
[[nodiscard]] Result<std::uint64_t, std::string> take_unsigned(const Invocation& invocation,
                                                               std::string_view key);
[[nodiscard]] Result<ResourceId, std::string> take_rid(const Invocation& invocation,
                                                       std::string_view key = "rid");

// An object argument such as a command's `options`: its members, or an empty object
// when it is absent or null.
[[nodiscard]] Result<Json, std::string> take_object(const Invocation& invocation,
                                                    std::string_view key);

// Members of arguments are named in refusals by their paths: "options.title",
// "options.filters[2].name".
[[nodiscard]] std::string member_path(std::string_view owner_path, std::string_view key);
[[nodiscard]] std::string element_path(std::string_view list_path, std::size_t index);
// The member `key` of `owner` (the argument or member at `owner_path`), or null when it
// is absent or null, or when `owner` is no object.
[[nodiscard]] const Json* find_member(const Invocation& invocation, const Json& owner,
                                      std::string_view owner_path, std::string_view key);

// The same checks for a value the caller already holds (a member of an options object),
// named by its path.
[[nodiscard]] Result<std::string, std::string> text_value(const Invocation& invocation,
                                                          std::string_view key, const Json& value,
                                                          std::size_t max_bytes);
[[nodiscard]] Result<bool, std::string> bool_value(const Invocation& invocation,
                                                   std::string_view key, const Json& value);
[[nodiscard]] Result<double, std::string> number_value(const Invocation& invocation,
                                                       std::string_view key, const Json& value);
// The value itself when it is an object; refused otherwise.
[[nodiscard]] Result<const Json*, std::string> object_value(const Invocation& invocation,
                                                            std::string_view key,
                                                            const Json& value);
// The value itself when it is a list of at most `max_elements`; refused otherwise.
[[nodiscard]] Result<const Json*, std::string> list_value(const Invocation& invocation,
                                                          std::string_view key, const Json& value,
                                                          std::size_t max_elements);
// The text member `key` of `owner`, or nothing when it is absent or null.
[[nodiscard]] Result<std::optional<std::string>, std::string> optional_text_value(
    const Invocation& invocation, const Json& owner, std::string_view owner_path,
    std::string_view key, std::size_t max_bytes);
// The boolean member `key` of `owner`, or nothing when it is absent or null.
[[nodiscard]] Result<std::optional<bool>, std::string> optional_bool_value(
    const Invocation& invocation, const Json& owner, std::string_view owner_path,
    std::string_view key);
[[nodiscard]] Result<ResourceId, std::string> rid_value(const Invocation& invocation,
                                                        std::string_view key, const Json& value);

// The page the call comes from: the document committed in the calling window when the
// call arrived. Main thread only; a command that runs on it takes the page first.
[[nodiscard]] PageId caller_page(const Invocation& invocation);

// The calling page's object of type T that the rid `value` (or the argument `key`) names
// in the table; the page's error text when it is no rid or names no T of that page.
template <class T>
[[nodiscard]] Result<std::shared_ptr<T>, std::string> resource_value(const Invocation& invocation,
                                                                     const ResourceTable& resources,
                                                                     std::string_view key,
                                                                     const Json& value) {
  auto rid = rid_value(invocation, key, value);
  if (!rid) return unexpected(rid.error());
  return resources.get<T>(caller_page(invocation), *rid);
}
template <class T>
[[nodiscard]] Result<std::shared_ptr<T>, std::string> take_resource(const Invocation& invocation,
                                                                    const ResourceTable& resources,
                                                                    std::string_view key = "rid") {
  auto rid = take_rid(invocation, key);
  if (!rid) return unexpected(rid.error());
  return resources.get<T>(caller_page(invocation), *rid);
}

// Settles the call with the command's outcome.
void answer(const Invocation& invocation, const Result<Json, std::string>& outcome);

}  // namespace lumra::shell
