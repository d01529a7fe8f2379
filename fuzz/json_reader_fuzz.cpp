// The strict JSON reader: a record with every kind of field, and skipping of any value,
// checked against an independent parser.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/json/reader.h"
#include "lumra/core/json/record.h"

namespace {

using namespace lumra::core;

struct Leaf {
  std::uint64_t number = 0;
  std::string text;
};

struct Everything {
  std::uint64_t number = 0;
  std::string text;
  bool flag = false;
  std::map<std::string, bool> switches;
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> texts;
  Leaf leaf;
  std::optional<std::uint64_t> maybe;
};

constexpr json::Field<Leaf> kLeafFields[] = {json::field<&Leaf::number>("n"), json::field<&Leaf::text>("t")};
constexpr json::RecordSchema<Leaf> kLeaf{"Leaf", kLeafFields, json::PositionalLength::EveryField};

json::ReadResult<Leaf> read_leaf(json::Reader& reader) { return json::read_record(reader, kLeaf); }

constexpr json::Field<Everything> kEverythingFields[] = {
    json::field<&Everything::number>("number"),
    json::field<&Everything::text>("text"),
    json::field<&Everything::flag>("flag"),
    json::field<&Everything::switches>("switches", json::Presence::Optional),
    json::field<&Everything::numbers>("numbers"),
    json::field<&Everything::texts>("texts"),
    json::field<&Everything::leaf, read_leaf>("leaf"),
    json::field<&Everything::maybe>("maybe", json::Presence::Optional),
};
constexpr json::RecordSchema<Everything> kEverything{"Everything", kEverythingFields};

// Accepts every event and keeps the id of the first error, so that the one rule in which
// the other parser differs on purpose (floating-point overflow, id 406) can be told apart.
struct ErrorRecorder {
  int error_id = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_id = e.id;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto record = json::read_document(text, kEverything);
  json::Reader reader(text);
  const auto skipped = reader.skip_value().and_then([&] { return reader.finish(); });
  // Whatever reads as a record is well-formed JSON.
  if (record && !skipped) __builtin_trap();

  // Well-formed JSON is what the other parser accepts, except for nesting beyond our
  // limit (it has none), a leading byte order mark (it skips one), a NUL byte between
  // tokens (it ends the input there) and numbers too large for a double (it refuses them;
  // the reader never converts them).
  const bool too_deep = !skipped && skipped.error().message.starts_with("nesting deeper than");
  if (too_deep || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return 0;
  ErrorRecorder recorder;
  const bool accepted = nlohmann::json::sax_parse(text.begin(), text.end(), &recorder);
  if (recorder.error_id == 406) return 0;
  if (accepted != skipped.has_value()) __builtin_trap();
  return 0;
}
