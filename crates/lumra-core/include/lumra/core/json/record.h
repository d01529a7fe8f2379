#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumra/core/json/reader.h"

namespace lumra::core::json {

// Declarative records over the pull reader. A record is a list of fields in declaration
// order; the same list reads the object form (keys in any order, unknown keys skipped
// with their values, a known key twice is "duplicate field `k`", the first required key
// not seen is "missing field `k`") and the positional form (a JSON array of the values in
// declaration order; a wrong count is "invalid length n, expected struct R with m
// elements", reported at the closing ']' after every value was read).
//
//   struct Limits { std::uint64_t chunkBytes = 0; std::optional<std::uint64_t> ttl; };
//   constexpr json::Field<Limits> kLimitsFields[] = {
//       json::field<&Limits::chunkBytes>("chunkBytes"),
//       json::field<&Limits::ttl>("ttl", json::Presence::Optional),
//   };
//   constexpr json::RecordSchema<Limits> kLimits{"Limits", kLimitsFields};
//   json::ReadResult<Limits> limits = json::read_document(text, kLimits);
//
// A field reads its value with the reader its member type implies (std::uint64_t,
// std::string, bool, and std::optional, std::vector and std::map<std::string, T> of
// those), or with one named explicitly, `json::field<&Config::limits, read_limits>`,
// where `read_limits` is any `ReadResult<T>(Reader&)`. An optional field that is absent
// keeps the value the record is built with.

enum class Presence { Required, Optional };

// How many values the positional form must hold. Both refuse more values than fields.
enum class PositionalLength {
  EveryField,      // one value per field, optional fields included
  RequiredFields,  // may stop once only optional fields remain, which keep their defaults
};

template <class Record>
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  ReadResult<void> (*read)(Reader&, Record&) = nullptr;
};

template <class Record>
struct RecordSchema {
  std::string_view name;  // shown as "struct {name}"
  std::span<const Field<Record>> fields;
  PositionalLength positional_length = PositionalLength::RequiredFields;
};

// Value readers.

// The value type of a reader `ReadResult<T>(Reader&)`, or of a member of Reader.
template <auto Read>
using ValueOf = typename std::invoke_result_t<decltype(Read), Reader&>::value_type;

// JSON null reads as none; anything else through `ReadValue`.
template <auto ReadValue>
[[nodiscard]] ReadResult<std::optional<ValueOf<ReadValue>>> read_nullable(Reader& reader) {
  auto is_null = reader.take_null();
  if (!is_null) return unexpected(std::move(is_null.error()));
  if (*is_null) return std::optional<ValueOf<ReadValue>>{};
  auto value = std::invoke(ReadValue, reader);
  if (!value) return unexpected(std::move(value.error()));
  return std::optional<ValueOf<ReadValue>>(std::move(*value));
}

// A JSON array, each element through `ReadElement` ("expected a sequence").
template <auto ReadElement>
[[nodiscard]] ReadResult<std::vector<ValueOf<ReadElement>>> read_list(Reader& reader) {
  std::vector<ValueOf<ReadElement>> list;
  if (auto ok = reader.begin_sequence("a sequence"); !ok) return unexpected(std::move(ok.error()));
  while (true) {
    auto more = reader.next_element();
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return list;
    auto element = std::invoke(ReadElement, reader);
    if (!element) return unexpected(std::move(element.error()));
    list.push_back(std::move(*element));
  }
}

// A JSON object with free keys, held sorted by key; a key given twice keeps its last
// value ("expected a map").
template <auto ReadValue>
[[nodiscard]] ReadResult<std::map<std::string, ValueOf<ReadValue>>> read_map(Reader& reader) {
  std::map<std::string, ValueOf<ReadValue>> map;
  if (auto ok = reader.begin_map("a map"); !ok) return unexpected(std::move(ok.error()));
  while (true) {
    auto key = reader.next_key();
    if (!key) return unexpected(std::move(key.error()));
    if (!*key) return map;
    auto value = std::invoke(ReadValue, reader);
    if (!value) return unexpected(std::move(value.error()));
    map.insert_or_assign(std::move(**key), std::move(*value));
  }
}

template <class T>
struct DefaultReader;  // no default for this type: name a reader in json::field

template <>
struct DefaultReader<std::uint64_t> {
  static constexpr auto read = &Reader::read_u64;
};
template <>
struct DefaultReader<std::string> {
  static constexpr auto read = &Reader::read_string;
};
template <>
struct DefaultReader<bool> {
  static constexpr auto read = &Reader::read_bool;
};
template <class T>
struct DefaultReader<std::optional<T>> {
  static constexpr auto read = &read_nullable<DefaultReader<T>::read>;
};
template <class T>
struct DefaultReader<std::vector<T>> {
  static constexpr auto read = &read_list<DefaultReader<T>::read>;
};
template <class T>
struct DefaultReader<std::map<std::string, T>> {
  static constexpr auto read = &read_map<DefaultReader<T>::read>;
};

namespace detail {

template <class MemberPointer>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};

template <auto Member, auto Read>
ReadResult<void> read_member(Reader& reader, typename MemberOf<decltype(Member)>::Record& record) {
  auto value = std::invoke(Read, reader);
  if (!value) return unexpected(std::move(value.error()));
  record.*Member = std::move(*value);
  return {};
}

}  // namespace detail

template <auto Member, auto Read = DefaultReader<typename detail::MemberOf<decltype(Member)>::Value>::read>
[[nodiscard]] constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(
    std::string_view key, Presence presence = Presence::Required) {
  return {key, presence, &detail::read_member<Member, Read>};
}

template <class Record>
[[nodiscard]] ReadResult<Record> read_record(Reader& reader, const RecordSchema<Record>& schema) {
  const auto fields = schema.fields;
  auto form = reader.begin_record(schema.name);
  if (!form) return unexpected(std::move(form.error()));
  Record record{};

  if (*form == Form::Array) {
    std::size_t count = 0;
    while (true) {
      auto more = reader.next_element();
      if (!more) return unexpected(std::move(more.error()));
      if (!*more) break;
      // Surplus values are still read, so that a fault in them is reported in text order
      // and the length reported is the real one.
      auto ok = count < fields.size() ? fields[count].read(reader, record) : reader.skip_value();
      if (!ok) return unexpected(std::move(ok.error()));
      ++count;
    }
    std::size_t needed = fields.size();
    if (schema.positional_length == PositionalLength::RequiredFields) {
      while (needed > 0 && fields[needed - 1].presence == Presence::Optional) --needed;
    }
    if (count < needed || count > fields.size()) {
      return unexpected(reader.error_here("invalid length " + std::to_string(count) + ", expected struct " +
                                          std::string(schema.name) + " with " + std::to_string(fields.size()) +
                                          " elements"));
    }
    return record;
  }

  std::vector<bool> seen(fields.size(), false);
  while (true) {
    auto key = reader.next_key();
    if (!key) return unexpected(std::move(key.error()));
    if (!*key) break;
    const auto known = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.key == **key; });
    if (known == fields.end()) {
      if (auto ok = reader.skip_value(); !ok) return unexpected(std::move(ok.error()));
      continue;
    }
    const auto index = static_cast<std::size_t>(known - fields.begin());
    if (seen[index]) return unexpected(reader.error_here("duplicate field `" + **key + "`"));
    seen[index] = true;
    if (auto ok = known->read(reader, record); !ok) return unexpected(std::move(ok.error()));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return unexpected(reader.error_here("missing field `" + std::string(fields[i].key) + "`"));
    }
  }
  return record;
}

// The whole text as one record, with nothing but white space after it.
template <class Record>
[[nodiscard]] ReadResult<Record> read_document(std::string_view text, const RecordSchema<Record>& schema) {
  Reader reader(text);
  auto record = read_record(reader, schema);
  if (!record) return record;
  if (auto ok = reader.finish(); !ok) return unexpected(std::move(ok.error()));
  return record;
}

}  // namespace lumra::core::json
