/*
 * Exercises the JSON reader through a sample schema. field<> binds struct members, RecordSchema
 * groups them, and read_document parses a whole text into the struct or returns an error whose
 * text gives the fault with a line and column. A record may come as an object, with keys in any
 * order and unknown keys skipped, or as a positional array whose length rule the schema sets.
 * Reader is also used directly: read_list for arrays of one scalar kind, skip_value under the
 * nesting limit, and finish to reject trailing text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumra/core/json/reader.h"
#include "lumra/core/json/record.h"

namespace lumra::core::json {
namespace {

using namespace std::string_literals;

// A record shaped like the ones the product reads: a nested record, an optional map in
// the middle and an optional nullable number at the end.
struct Inner {
  std::uint64_t n = 0;
  std::string s;
};

// Mixes required fields with two optional ones: tags in the middle and when at the end. The
// default values are what optional fields keep when absent.
struct Sample {
  std::uint64_t count = 0;
  std::string name;
  Inner inner;
  std::map<std::string, bool> tags;
  bool flag = false;
  std::optional<std::uint64_t> when;
};

// The nested record's schema. read_inner wraps it so that it can be given to field<> as the reader
// for Sample::inner.
constexpr Field<Inner> kInnerFields[] = {field<&Inner::n>("n"), field<&Inner::s>("s")};
constexpr RecordSchema<Inner> kInner{"Inner", kInnerFields};

ReadResult<Inner> read_inner(Reader& reader) { return read_record(reader, kInner); }

// This order is also the order of the positional form: count, name, inner, tags, flag, when.
constexpr Field<Sample> kSampleFields[] = {
    field<&Sample::count>("count"),
    field<&Sample::name>("name"),
    field<&Sample::inner, read_inner>("inner"),
    field<&Sample::tags>("tags", Presence::Optional),
    field<&Sample::flag>("flag"),
    field<&Sample::when>("when", Presence::Optional),
};
// The default schema takes an array that stops after the last required field, flag, so it holds
// five values with tags included, or all six. EveryField requires all six.
constexpr RecordSchema<Sample> kSample{"Sample", kSampleFields};
constexpr RecordSchema<Sample> kSampleEveryField{"Sample", kSampleFields, PositionalLength::EveryField};

// 58 bytes on one line.
constexpr std::string_view kValid = R"({"count":1,"name":"x","inner":{"n":2,"s":"y"},"flag":true})";

// Returns "accepted" or the error text with its position, so cases compare as one string.
std::string error_text(std::string_view text, const RecordSchema<Sample>& schema = kSample) {
  const auto result = read_document(text, schema);
  return result ? "accepted" : result.error().text();
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, ErrorTextsAndPositions) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A wrong scalar is reported at its last byte and a wrong container at its opening byte. Missing
  // fields and bad array lengths are reported at the closing bracket or brace. A repeated field is
  // reported at the colon after its second key. Extra positional elements are still parsed, so a
  // bad literal among them wins over the length error. A string's own escape fault comes before
  // its type mismatch.
  const Case cases[] = {
      // Syntax, positions at the offending byte or the last byte of a text that ends early.
      {"", "unexpected end of input at line 1 column 0"},
      {"  \n ", "unexpected end of input at line 2 column 1"},
      {"x", "expected a value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected a value at line 1 column 1"},
      {R"({"count":1)", "unexpected end of input at line 1 column 10"},
      {R"({"count" 1})", "expected `:` at line 1 column 10"},
      {R"({"count":1 "name":"x"})", "expected `,` or `}` at line 1 column 12"},
      {R"({"count":1,})", "trailing comma at line 1 column 12"},
      {R"({count:1})", "expected a string key at line 1 column 2"},
      {R"({"count":01})", "invalid number at line 1 column 11"},
      {R"({"count":1.})", "invalid number at line 1 column 12"},
      {R"({"count":1e})", "invalid number at line 1 column 12"},
      {R"({"count":-})", "invalid number at line 1 column 11"},
      {R"({"count":+1})", "expected a value at line 1 column 10"},
      {R"({"count":tru})", "invalid literal at line 1 column 13"},
      {R"({"name":"a\qb"})", "invalid escape at line 1 column 12"},
      {"{\"name\":\"a\tb\"}", "control character in string at line 1 column 11"},
      {"{\"name\":\"a\nb\"}", "control character in string at line 2 column 0"},
      {R"({"name":"\u12g4"})", "invalid \\u escape at line 1 column 14"},
      {R"({"name":"\ud800x"})", "lone surrogate in string at line 1 column 15"},
      {R"({"name":"\udc00"})", "lone surrogate in string at line 1 column 15"},
      {R"({"name":"\ud800\u0041"})", "lone surrogate in string at line 1 column 21"},
      {"{\"name\":\"a\xFF\"}", "invalid UTF-8 in string at line 1 column 11"},
      {"{\"name\":\"\xC3\"}", "invalid UTF-8 in string at line 1 column 10"},
      {"{\"name\":\"\xC0\xAF\"}", "invalid UTF-8 in string at line 1 column 10"},
      {"{\"name\":\"\xED\xA0\x80\"}", "invalid UTF-8 in string at line 1 column 10"},
      {R"({"name":"abc)", "unexpected end of input at line 1 column 12"},
      {std::string(kValid) + " x", "trailing characters at line 1 column 60"},
      {std::string(kValid) + "{}", "trailing characters at line 1 column 59"},
      {std::string(kValid) + "\r\n\n  ]", "trailing characters at line 3 column 3"},

      // Numbers where a u64 is wanted: sign, fraction, exponent and overflow.
      {"{\n  \"count\": -1\n}", "invalid value: integer `-1`, expected u64 at line 2 column 13"},
      {R"({"count":-0})", "invalid value: integer `-0`, expected u64 at line 1 column 11"},
      {R"({"count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"count":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      {R"({"count":1e3})", "invalid type: floating point `1e3`, expected u64 at line 1 column 12"},
      {R"({"count":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 29"},
      {R"({"count":18446744073709551615,"name":1})",
       "invalid type: integer `1`, expected a string at line 1 column 38"},

      // Other wrong types, described with their value where they have one.
      {R"({"count":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 12"},
      {R"({"count":null})", "invalid type: null, expected u64 at line 1 column 13"},
      {R"({"count":true})", "invalid type: boolean `true`, expected u64 at line 1 column 13"},
      {R"({"count":{}})", "invalid type: map, expected u64 at line 1 column 10"},
      {R"({"count":[1]})", "invalid type: sequence, expected u64 at line 1 column 10"},
      {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"inner":1})", "invalid type: integer `1`, expected struct Inner at line 1 column 10"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Sample at line 1 column 5"},
      {R"({"tags":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"tags":{"a":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"when":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 11"},
      {R"({"count":"\q"})", "invalid escape at line 1 column 12"},  // its own fault comes first

      // Record rules, reported in text order.
      {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 19"},
      {R"({"when":null,"when":1})", "duplicate field `when` at line 1 column 20"},
      {R"({"tags":{},"tags":{}})", "duplicate field `tags` at line 1 column 18"},
      {R"({"name":"x"})", "missing field `count` at line 1 column 12"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"count":1,"name":"x","inner":{"n":2}})", "missing field `s` at line 1 column 37"},
      {R"({"Count":1})", "missing field `count` at line 1 column 11"},
      {R"({"other":[1,}})", "expected a value at line 1 column 13"},
      {R"({"other":{"a" 1}})", "expected `:` at line 1 column 15"},
      {R"({"other":"\ud800"})", "lone surrogate in string at line 1 column 16"},
      {R"({"other":[1 2]})", "expected `,` or `]` at line 1 column 13"},
      {R"([1,"x",[2,"y"]])", "invalid length 3, expected struct Sample with 6 elements at line 1 column 15"},
      {"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
      {R"([1,"x",[2,"y"],{},true,7,8])",
       "invalid length 7, expected struct Sample with 6 elements at line 1 column 27"},
      {R"([1,"x",[2,"y"],{},true,7,tru])", "invalid literal at line 1 column 29"},
      {R"([1,"x",[2],{},true])", "invalid length 1, expected struct Inner with 2 elements at line 1 column 10"},

      // Depth: the record is level 1, so an unknown value may hold 127 more levels.
      {R"({"x":)" + nested_arrays(127) + "}", "missing field `count` at line 1 column 260"},
      {R"({"x":)" + nested_arrays(128) + "}", "nesting deeper than 128 levels at line 1 column 133"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.input), c.expected) << c.input;
  }
}

TEST(JsonReader, ObjectFormReadsEveryKindAndSkipsUnknownKeys) {
  // A leading BOM is rejected, but whitespace including \r and \t is not. The skipped unknown
  // value may hold any kind.
  const auto sample = read_document(
      " \r\n\t{\"unknown\": {\"deep\": [1, -2.5e-3, \"\\u00e9\", null, true, {}]},\n"
      "  \"when\": 0, \"flag\": false,\n"
      "  \"tags\": {\"b\": true, \"a\": false, \"a\": true},\n"
      "  \"inner\": {\"s\": \"tab\\t\\\"q\\\" \\/ \\ud83d\\ude00 \\u0000\", \"n\": 18446744073709551615, \"x\": []},\n"
      "  \"name\": \"caf\xC3\xA9\", \"count\": 0} \n",
      kSample);
  ASSERT_TRUE(sample) << sample.error().text();
  EXPECT_EQ(sample->count, 0u);
  EXPECT_EQ(sample->name, "caf\xC3\xA9");
  // n takes 18446744073709551615, the largest u64.
  EXPECT_EQ(sample->inner.n, UINT64_MAX);
  EXPECT_EQ(sample->inner.s, "tab\t\"q\" / \xF0\x9F\x98\x80 "s + '\0');
  // Map keys, unlike record fields, may repeat, and the later "a": true wins. std::map orders the
  // keys.
  EXPECT_EQ(sample->tags, (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  EXPECT_FALSE(sample->flag);
  EXPECT_EQ(sample->when, std::optional<std::uint64_t>(0));
}

TEST(JsonReader, OptionalFieldsKeepTheirDefaults) {
  const auto sample = read_document(kValid, kSample);
  ASSERT_TRUE(sample) << sample.error().text();
  EXPECT_TRUE(sample->tags.empty());
  EXPECT_EQ(sample->when, std::nullopt);

  // "when": null leaves the optional empty, the same as leaving it out. inner comes in positional
  // form inside an object-form record.
  const auto with_null = read_document(R"({"count":1,"name":"x","inner":[2,"y"],"flag":true,"when":null})", kSample);
  ASSERT_TRUE(with_null) << with_null.error().text();
  EXPECT_EQ(with_null->when, std::nullopt);
}

TEST(JsonReader, PositionalFormStopsAfterRequiredValuesOrHoldsEveryField) {
  // The short form still needs tags, because it lies before the last required field, flag. Only
  // when may be left off.
  const auto short_form = read_document(R"([1,"x",[2,"y"],{"t":true},true])", kSample);
  ASSERT_TRUE(short_form) << short_form.error().text();
  EXPECT_EQ(short_form->count, 1u);
  EXPECT_EQ(short_form->inner.s, "y");
  EXPECT_EQ(short_form->tags.at("t"), true);
  EXPECT_TRUE(short_form->flag);
  EXPECT_EQ(short_form->when, std::nullopt);

  const auto full_form = read_document(R"( [ 1 , "x" , [2,"y"] , {} , true , 7 ] )", kSample);
  ASSERT_TRUE(full_form) << full_form.error().text();
  EXPECT_EQ(full_form->when, std::optional<std::uint64_t>(7));

  // EveryField rejects five values with its length error at the closing bracket, column 23. It
  // accepts six values when the sixth is null.
  EXPECT_EQ(error_text(R"([1,"x",[2,"y"],{},true])", kSampleEveryField),
            "invalid length 5, expected struct Sample with 6 elements at line 1 column 23");
  EXPECT_EQ(error_text(R"([1,"x",[2,"y"],{},true,null])", kSampleEveryField), "accepted");
}

TEST(JsonReader, ListsOfScalars) {
  // read_list reads an array using the Reader member given as the template argument for each
  // element. finish() then checks that only whitespace follows.
  Reader numbers(" [0, 18446744073709551615 ,7] ");
  EXPECT_EQ(read_list<&Reader::read_u64>(numbers), (std::vector<std::uint64_t>{0, UINT64_MAX, 7}));
  EXPECT_TRUE(numbers.finish());

  Reader empty("[]");
  EXPECT_EQ(read_list<&Reader::read_string>(empty), std::vector<std::string>{});

  // The element's type error is at that element's last byte, column 6.
  Reader wrong(R"(["a",1])");
  EXPECT_EQ(read_list<&Reader::read_string>(wrong).error().text(),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  Reader not_a_list(R"({})");
  EXPECT_EQ(read_list<&Reader::read_u64>(not_a_list).error().text(),
            "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(JsonReader, SkipValueHonoursTheDepthLimitWithoutRecursingFurther) {
  // kMaxDepth levels are allowed, so depth 1 and depth 128 both pass. Depth 129 fails at column
  // 129, the first bracket past the limit.
  for (const std::size_t depth : {std::size_t{1}, kMaxDepth}) {
    const std::string text = nested_arrays(depth);
    Reader reader(text);
    EXPECT_TRUE(reader.skip_value()) << depth;
    EXPECT_TRUE(reader.finish()) << depth;
  }
  const std::string too_deep_text = nested_arrays(kMaxDepth + 1);
  Reader too_deep(too_deep_text);
  EXPECT_EQ(too_deep.skip_value().error().text(), "nesting deeper than 128 levels at line 1 column 129");

  // Far deeper input stops at the limit rather than exhausting the stack.
  const std::string hostile_text(1'000'000, '[');
  // A million brackets give the same error and column as 129, so the reader stops at the limit
  // without reading further.
  Reader hostile(hostile_text);
  EXPECT_EQ(hostile.skip_value().error().text(), "nesting deeper than 128 levels at line 1 column 129");
}

}  // namespace
}  // namespace lumra::core::json
