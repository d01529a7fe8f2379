/*
 * Checks how an inner header is read. Each JSON record is sealed under a fixed key with a matching
 * outer header by the support helper, then opened with open_inner_header. The result is compared
 * as the text "ok" or as the error message. Helpers build a valid base header, edit its JSON text
 * or its fields, and take the outer total from the frame sizes, so only the edited rule can fail.
 * The cases cover both JSON forms, malformed JSON, each field rule and which rule wins, agreement
 * with the outer flags and total, and faults in the outer header or seal, which are reported
 * before any JSON rule.
 */
#include "lumra/core/container/inner_header_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/container_parts.h"

namespace lumra::core {
namespace {

using testing_support::ByteVector;
using testing_support::seal_header_json;

// Every test seals and opens under this 32-byte key; key() converts it to an AesKey.
const ByteVector kKey(32, 0x42);
AesKey key() {
  return *as_aes_key(kKey);
}

// Two strings of 64 lower-case hex characters, the digest shape that the hash-list and root-hash
// rules accept. A fills the per-chunk list and B is the root hash.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// One uncompressed chunk of 100 bytes in 1,024-byte chunks.
InnerHeader base_header() {
  // The values follow InnerHeader's declaration order. The single 132-byte frame is the 100 stored
  // bytes plus 32, the per-frame overhead that the gzip and two-chunk cases below also add.
  return {"a.txt", "text/plain", 100, 100, 1024, 1, "none", {kDigestA}, kDigestB, {132}};
}

// The 64-bit start value makes std::accumulate sum in uint64_t. LargestContainerIsAccepted needs
// this, because its total is above 2^32.
std::uint64_t frames_total(const InnerHeader& header) {
  return std::accumulate(header.chunkFrameSizes.begin(), header.chunkFrameSizes.end(),
                         std::uint64_t{0});
}

// Seals `json` under a fresh outer header and opens it again: the header, or the error text.
Result<InnerHeader, ContainerError> open_json(std::string_view json, bool gzip,
                                              std::uint64_t total) {
  // The helper returns the outer header bytes and the sealed inner bytes. Those bytes agree on the
  // gzip flag and on the total given here.
  const auto pair = seal_header_json(key(), json, gzip, total);
  return open_inner_header(key(), pair.outer, pair.sealed);
}

// Reduces a result to one string, so a case's expectation can be either success or a specific
// message.
std::string outcome(std::string_view json, bool gzip, std::uint64_t total) {
  const auto opened = open_json(json, gzip, total);
  return opened ? "ok" : opened.error().message();
}

// The outer header cannot hold a total below 32, so a header listing less is checked
// against 32 bytes.
std::string outcome(const InnerHeader& header) {
  // The outer gzip flag is taken from the header's own compressionAlg, so an edited field cannot
  // fail on flag disagreement. For frame_size_31 the total 31 is raised to 32, and that case still
  // expects the frame-size error.
  return outcome(write_inner_header_json(header), header.compressionAlg == "gzip",
                 std::max<std::uint64_t>(frames_total(header), 32));
}

// The serialized base header in object form. The JSON-text cases edit it with replaced().
const std::string kBaseJson = write_inner_header_json(base_header());

// Replaces only the first occurrence. It throws when `from` is absent, so a case whose edit no
// longer matches fails outright instead of quietly testing the unedited text. Replacing "{"
// inserts a key just after the opening brace.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::invalid_argument(std::string(from));
  return text.replace(at, from.size(), to);
}

// The base header as a positional array of ten values in field order.
// ReadsEveryFieldFromEitherForm shows it reads back equal to base_header().
std::string base_as_array() {
  return R"(["a.txt","text/plain",100,100,1024,1,"none",[")" + kDigestA + R"("],")" + kDigestB +
         R"(",[132]])";
}

// Gives depth opening brackets and then as many closing ones; for example, depth 2 gives [[]]. The
// cases use it to probe the nesting limit.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Every case is opened with gzip off and a total of 132, the base frame, so only the JSON text can
// fail. Every reading fault gives the same generic message.
TEST(InnerHeaderReading, ObjectOrArrayFormsAndEveryReadingFault) {
  const std::string invalid = "invalid header: inner header invalid JSON";
  struct Case {
    std::string name;
    std::string json;
    std::string expected;
  };
  // An unknown key is skipped whatever its value, up to 127 nested arrays. At 128 it is rejected,
  // and 100,000 levels are refused the same way. The array form needs exactly ten values, so nine
  // and eleven both fail. Sizes must be plain non-negative integers that fit in 64 bits: 100.0,
  // 1e2, -1, 2^64 and "1" all fail. Repeated keys, missing keys and keys differing only in case
  // fail too.
  const Case cases[] = {
      {"as_written", kBaseJson, "ok"},
      {"white_space_everywhere",
       " \t\r\n" + replaced(replaced(kBaseJson, ",", " ,\n"), ":", "\t: ") + "\r\n ", "ok"},
      {"keys_in_another_order",
       replaced(replaced(kBaseJson, R"({"originalFilename":"a.txt",)", "{"), "}",
                R"(,"originalFilename":"a.txt"})"),
       "ok"},
      {"eleventh_key_any_value",
       replaced(kBaseJson, "{", R"({"extra":{"x":[1,{"y":null},true,-2.5e3]},)"), "ok"},
      {"eleventh_key_nested_to_the_limit",
       replaced(kBaseJson, "{", R"({"deep":)" + nested_arrays(127) + ","), "ok"},
      {"escaped_name", replaced(kBaseJson, "a.txt", R"(\u00e9\/\ud83d\ude00.txt)"), "ok"},
      {"array_form", base_as_array(), "ok"},
      {"array_of_nine", replaced(base_as_array(), ",[132]]", "]"), invalid},
      {"array_of_eleven", replaced(base_as_array(), "[132]]", "[132],0]"), invalid},
      {"repeated_key", replaced(kBaseJson, "{", R"({"chunkSize":1024,)"), invalid},
      {"missing_key", replaced(kBaseJson, R"("originalMime":"text/plain",)", ""), invalid},
      {"key_in_another_case", replaced(kBaseJson, "originalMime", "OriginalMime"), invalid},
      {"size_as_fraction", replaced(kBaseJson, R"("originalSize":100)", R"("originalSize":100.0)"),
       invalid},
      {"size_with_exponent", replaced(kBaseJson, R"("originalSize":100)", R"("originalSize":1e2)"),
       invalid},
      {"size_negative", replaced(kBaseJson, R"("chunkCount":1)", R"("chunkCount":-1)"), invalid},
      {"size_over_64_bits",
       replaced(kBaseJson, R"("chunkCount":1)", R"("chunkCount":18446744073709551616)"), invalid},
      {"size_as_text", replaced(kBaseJson, R"("chunkCount":1)", R"("chunkCount":"1")"), invalid},
      {"text_as_number", replaced(kBaseJson, R"("a.txt")", "7"), invalid},
      {"hash_list_of_numbers", replaced(kBaseJson, "\"" + kDigestA + "\"", "1"), invalid},
      {"frame_sizes_of_texts", replaced(kBaseJson, "[132]", R"(["132"])"), invalid},
      {"lone_surrogate", replaced(kBaseJson, "a.txt", R"(\ud800.txt)"), invalid},
      {"trailing_characters", kBaseJson + "x", invalid},
      {"two_documents", kBaseJson + kBaseJson, invalid},
      {"not_a_record", R"("just text")", invalid},
      {"unknown_key_too_deep", replaced(kBaseJson, "{", R"({"deep":)" + nested_arrays(128) + ","),
       invalid},
      {"unknown_key_far_too_deep",
       replaced(kBaseJson, "{", R"({"deep":)" + nested_arrays(100'000) + ","), invalid},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the case name, since every case runs in this one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.json, false, 132), c.expected);
  }
}

TEST(InnerHeaderReading, ReadsEveryFieldFromEitherForm) {
  const auto from_object = open_json(replaced(kBaseJson, "a.txt", R"(\u00e9.txt)"), false, 132);
  ASSERT_TRUE(from_object);
  InnerHeader expected = base_header();
  expected.originalFilename = "\xC3\xA9.txt";
  EXPECT_EQ(*from_object, expected);
  const auto from_array = open_json(base_as_array(), false, 132);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, base_header());
}

// The field rules in their order: each case breaks one rule (or two, to show which wins).
TEST(InnerHeaderRules, EachBrokenRuleGivesItsError) {
  using Change = std::function<void(InnerHeader&)>;
  // Makes the base a valid gzip header: 60 compressed bytes in one frame of 92 = 60 + 32, smaller
  // than the 100-byte original.
  const auto gzip_header = [](InnerHeader& h) {
    h.compressionAlg = "gzip";
    h.compressedSize = 60;
    h.chunkFrameSizes = {92};
  };
  // 1,100 bytes in two chunks of 1,024: frames of 1,056 and 108 bytes.
  const auto two_stored_chunks = [](std::uint64_t first_frame, std::uint64_t last_frame) -> Change {
    // Stored chunks need frames of chunk length + 32. The first chunk holds 1,024 bytes and the
    // last 1,100 − 1,024 = 76, so the frames are 1,056 and 108. The pair 1,055 and 109 has the
    // same sum of 1,164 but the wrong split.
    return [=](InnerHeader& h) {
      h.originalSize = h.compressedSize = 1100;
      h.chunkCount = 2;
      h.ciphertextHashList = {kDigestA, kDigestA};
      h.chunkFrameSizes = {first_frame, last_frame};
    };
  };
  const std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    Change change;
    std::string expected;
  };
  // The limits shown: filename up to 255 bytes, type up to 127 bytes, chunk size from 1,024 to
  // 4,194,304, and a chunk count of at most 4,096 that equals the count the sizes imply. "GZIP"
  // and an empty compressionAlg are rejected.
  const Case cases[] = {
      {"name_of_255_bytes", [](auto& h) { h.originalFilename = std::string(255, 'n'); }, "ok"},
      {"name_of_256_bytes", [](auto& h) { h.originalFilename = std::string(256, 'n'); },
       "invalid header: originalFilename > 255 bytes"},
      {"empty_name_and_unknown_type",
       [](auto& h) {
         // An empty name passes the length rule, and the type rule accepts an unfamiliar value
         // such as x/y.
         h.originalFilename = "";
         h.originalMime = "x/y";
       },
       "ok"},
      {"type_of_127_bytes", [](auto& h) { h.originalMime = std::string(127, 'm'); }, "ok"},
      {"type_of_128_bytes", [](auto& h) { h.originalMime = std::string(128, 'm'); },
       "invalid header: invalid originalMime"},
      {"name_wins_over_type",
       [](auto& h) {
         // Both fields break their rules. The filename rule is checked first, so its message is
         // the one reported.
         h.originalFilename = std::string(300, 'n');
         h.originalMime = std::string(300, 'm');
       },
       "invalid header: originalFilename > 255 bytes"},
      {"compression_upper_case", [](auto& h) { h.compressionAlg = "GZIP"; },
       "invalid header: unknown compressionAlg"},
      {"compression_empty", [](auto& h) { h.compressionAlg = ""; },
       "invalid header: unknown compressionAlg"},
      {"chunk_size_1023", [](auto& h) { h.chunkSize = 1023; }, "invalid header: invalid chunkSize"},
      {"chunk_size_4_MiB_plus_1", [](auto& h) { h.chunkSize = 4'194'305; },
       "invalid header: invalid chunkSize"},
      {"chunk_size_4_MiB", [](auto& h) { h.chunkSize = 4'194'304; }, "ok"},
      {"chunk_count_0", [](auto& h) { h.chunkCount = 0; },
       "chunk count out of range or inconsistent"},
      {"chunk_count_2_for_one_chunk", [](auto& h) { h.chunkCount = 2; },
       "chunk count out of range or inconsistent"},
      {"chunk_count_4097_consistent",
       [](auto& h) {
         // 4,097 × 1,024 bytes makes 4,097 the consistent count, so the rejection comes from the
         // 4,096 maximum alone.
         h.originalSize = h.compressedSize = 4097 * 1024;
         h.chunkCount = 4097;
       },
       "chunk count out of range or inconsistent"},
      // A size near 2^64 must not wrap the expected count around.
      {"original_size_near_2_to_64",
       [&](auto& h) {
         // With 4 MiB chunks, the true count for 2^64 − 1 bytes is far over 4,096. The case
         // expects the chunk-count error rather than a later size error.
         h.originalSize = u64_max;
         h.chunkSize = 4'194'304;
       },
       "chunk count out of range or inconsistent"},
      {"empty_file_one_chunk",
       [](auto& h) {
         // An empty file still has one chunk, whose frame is just the 32 bytes of overhead.
         h.originalSize = h.compressedSize = 0;
         h.chunkFrameSizes = {32};
       },
       "ok"},
      {"hash_list_too_short", [](auto& h) { h.ciphertextHashList.clear(); },
       "invalid header: invalid ciphertextHashList"},
      {"hash_list_upper_case", [](auto& h) { h.ciphertextHashList = {std::string(64, 'A')}; },
       "invalid header: invalid ciphertextHashList"},
      {"hash_list_63_chars", [](auto& h) { h.ciphertextHashList = {std::string(63, 'a')}; },
       "invalid header: invalid ciphertextHashList"},
      {"hash_list_not_hex", [](auto& h) { h.ciphertextHashList = {std::string(63, 'a') + "g"}; },
       "invalid header: invalid ciphertextHashList"},
      {"root_hash_upper_case", [](auto& h) { h.fileRootHash = std::string(64, 'B'); },
       "invalid header: invalid fileRootHash"},
      {"root_hash_65_chars", [](auto& h) { h.fileRootHash = std::string(65, 'b'); },
       "invalid header: invalid fileRootHash"},
      {"frame_sizes_too_many",
       [](auto& h) {
         // Two frames for a one-chunk header. Their sum, 132, still matches the total, so the
         // failure comes from the number of frames.
         h.chunkFrameSizes = {100, 32};
       },
       "invalid header: invalid chunkFrameSizes"},
      {"frame_size_31", [](auto& h) { h.chunkFrameSizes = {31}; },
       "invalid header: invalid chunkFrameSizes"},
      {"frame_size_over_uncompressed_cap", [](auto& h) { h.chunkFrameSizes = {1024 + 33}; },
       "invalid header: invalid chunkFrameSizes"},
      {"gzip_frame_at_cap",
       [&](auto& h) {
         gzip_header(h);
         // A gzip frame may be as large as the chunk size + 65,536, here 66,560. compressedSize is
         // that frame minus 32, 66,528, so the size rule also agrees.
         h.chunkFrameSizes = {1024 + 65'536};
         h.compressedSize = 1024 + 65'504;
       },
       "ok"},
      {"gzip_frame_over_cap",
       [&](auto& h) {
         gzip_header(h);
         // One byte over the cap, with compressedSize kept consistent, so only the frame-size rule
         // fails.
         h.chunkFrameSizes = {1024 + 65'537};
         h.compressedSize = 1024 + 65'505;
       },
       "invalid header: invalid chunkFrameSizes"},
      {"gzip_smaller_than_original", gzip_header, "ok"},
      {"compressed_size_off_by_one", [](auto& h) { h.compressedSize = 101; },
       "invalid header: compressedSize mismatch"},
      {"uncompressed_size_differs",
       [](auto& h) {
         // The frame (131 = 99 + 32) and compressedSize agree, so what fails is the rule that
         // stored data keeps compressedSize equal to originalSize. By contrast, compressedSize 101
         // against a 132-byte frame gives the mismatch error.
         h.compressedSize = 99;
         h.chunkFrameSizes = {131};
       },
       "invalid header: uncompressed compressedSize != originalSize"},
      {"uncompressed_frames_right_sum_wrong_split", two_stored_chunks(1055, 109),
       "invalid header: uncompressed frame size mismatch"},
      {"uncompressed_frames_right_split", two_stored_chunks(1056, 108), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh base header, so changes never pile up from one case to the
    // next.
    InnerHeader header = base_header();
    c.change(header);
    EXPECT_EQ(outcome(header), c.expected);
  }
}

// The outer gzip flag must match compressionAlg in both directions. The outer total must equal the
// frame sum, so 133 fails against the single 132-byte frame.
TEST(InnerHeaderRules, OuterFlagsAndTotalSizeMustAgree) {
  const std::string json = write_inner_header_json(base_header());
  EXPECT_EQ(outcome(json, true, 132), "invalid header: outer flags disagree with compressionAlg");
  EXPECT_EQ(outcome(replaced(json, R"("none")", R"("gzip")"), false, 132),
            "invalid header: outer flags disagree with compressionAlg");
  EXPECT_EQ(outcome(json, false, 133),
            "invalid header: frame sizes do not sum to totalEncryptedSize");
}

// 4096 frames at the gzip cap of the largest chunk size: the largest container the
// format allows, whose sums still fit in 64 bits.
TEST(InnerHeaderRules, LargestContainerIsAccepted) {
  // compressedSize starts at 0 here and is derived from the frames below.
  InnerHeader header{"big.bin",
                     "application/octet-stream",
                     4096 * 4'194'304ull,
                     0,
                     4'194'304,
                     4096,
                     "gzip",
                     std::vector<std::string>(4096, kDigestA),
                     kDigestB,
                     std::vector<std::uint64_t>(4096, 4'194'304 + 65'536)};
  // The frame total minus 32 bytes per frame: 17,448,304,640 − 131,072 = 17,448,173,568.
  header.compressedSize = frames_total(header) - 32 * 4096;
  // 4,096 × (4,194,304 + 65,536) = 4,096 × 4,259,840 = 17,448,304,640. That is above 2^32, so a
  // 32-bit sum would break the checks.
  ASSERT_EQ(frames_total(header), 17'448'304'640u);
  EXPECT_EQ(outcome(header), "ok");
}

// Each fault is made on otherwise valid bytes, and the final open shows that the untouched pair
// succeeds. So each message comes from its own edit and is reported ahead of any JSON rule.
TEST(OpenInnerHeader, OuterAndSealFaultsComeFirst) {
  const auto pair = seal_header_json(key(), kBaseJson, false, 132);
  const ByteVector sealed(pair.sealed.begin(), pair.sealed.end());
  const auto open = [&](std::span<const std::uint8_t> outer, std::span<const std::uint8_t> inner,
                        const ByteVector& with_key = kKey) {
    const auto opened = open_inner_header(*as_aes_key(with_key), outer, inner);
    return opened ? "ok" : opened.error().message();
  };
  auto bad_magic = pair.outer;
  bad_magic[0] = 'X';
  EXPECT_EQ(open(bad_magic, sealed), "invalid .lumra magic");
  // An outer header cut to 18 bytes gives the truncation error rather than a magic or length
  // error.
  EXPECT_EQ(open(std::span(pair.outer).first(18), sealed), "truncated .lumra container");
  // The sealed bytes must be exactly the length the outer header records. One byte short or one
  // extra both give the length error, not an authentication error.
  EXPECT_EQ(open(pair.outer, std::span(sealed).first(sealed.size() - 1)),
            "invalid header: innerHeader length mismatch");
  ByteVector longer = sealed;
  longer.push_back(0);
  EXPECT_EQ(open(pair.outer, longer), "invalid header: innerHeader length mismatch");
  ByteVector bad_nonce = sealed;
  // Flipping one bit of byte 11 keeps the length right, so the seal's check fails. Opening with
  // another key gives the same message.
  bad_nonce[11] ^= 1;
  EXPECT_EQ(open(pair.outer, bad_nonce), "inner header authentication failed");
  EXPECT_EQ(open(pair.outer, sealed, ByteVector(32, 0x43)), "inner header authentication failed");
  EXPECT_EQ(open(pair.outer, sealed), "ok");
}

TEST(CheckHashList, LowercaseDigestsOnly) {
  // An empty list passes. Each entry must be 64 characters of 0-9 and a-f, so upper case, spaces
  // and an empty entry fail.
  EXPECT_TRUE(check_hash_list({}));
  EXPECT_TRUE(check_hash_list({kDigestA, std::string("0123456789abcdef") + std::string(48, 'f')}));
  EXPECT_FALSE(check_hash_list({kDigestA, std::string(64, 'F')}));
  EXPECT_FALSE(check_hash_list({std::string(64, ' ')}));
  EXPECT_FALSE(check_hash_list({""}));
}

}  // namespace
}  // namespace lumra::core
