/*
 * Checks gunzip_bounded, which inflates one gzip member and refuses output larger than a given
 * limit. Where no compressor makes the needed case, members are built by hand. DeflateWriter emits
 * raw DEFLATE bits, GzipHeader picks optional header fields, and member() wraps DEFLATE data in a
 * header plus a caller-chosen CRC and length, so each fault sits exactly where wanted. The tests
 * map each fault to its error text and probe the limit at the output size and one byte below it.
 * They also round-trip members through the gzip tool and Python's gzip and zlib modules.
 */
#include "lumra/core/container/gunzip.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumra/core/container/constants.h"
#include "lumra/core/container/gzip.h"
#include "support/bytes.h"
#include "support/content.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace lumra::core {
namespace {

using testing_support::bytes_of;
using testing_support::ByteVector;
using testing_support::random_content;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::text_content;

// The message expected whenever the output would pass the limit, as opposed to a damaged stream.
constexpr std::string_view kLimitText = "decompression exceeded safety limit (zip bomb?)";

// Turns a result into one comparable string: "ok" on success, else the error message.
std::string outcome(std::span<const std::uint8_t> payload, std::uint64_t limit) {
  const auto out = gunzip_bounded(payload, limit);
  return out ? "ok" : out.error().message();
}

// Least significant byte first, as gzip stores CRC32 and ISIZE: 0x12345678 becomes 78 56 34 12.
void append_le32(ByteVector& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Plain CRC-32 of the bytes, the checksum gzip uses, started from 0.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

// Raw DEFLATE written bit by bit (RFC 1951), for members no compressor makes: runs of
// zeros at the format's best ratio, and data that turns invalid at a chosen output point.
class DeflateWriter {
 public:
  // A fixed-Huffman block of `count` zero bytes: one literal, then copies of 258 bytes at
  // distance 1 (13 bits each), then literals for the rest.
  DeflateWriter& zero_run_block(std::size_t count, bool final) {
    // BFINAL bit, then BTYPE 01 (fixed Huffman) written as the two-bit value 1.
    bits(final ? 1 : 0, 1);
    bits(1, 2);
    if (count > 0) {
      // A distance-1 copy repeats the previous byte, so one literal zero must come first. Example:
      // count 1000 gives one literal, three 258-byte copies, then 225 literals.
      huffman(kLiteralZero, 8);
      --count;
    }
    for (; count >= 258; count -= 258) {
      huffman(kLength258, 8);
      huffman(kDistance1, 5);
    }
    for (; count > 0; --count) huffman(kLiteralZero, 8);
    huffman(kEndOfBlock, 7);
    return *this;
  }

  // A block of the reserved type 3, which every inflater must refuse.
  DeflateWriter& reserved_block() {
    // BFINAL set, then BTYPE 11, the reserved type; nothing follows because the inflater must stop
    // here.
    bits(1, 1);
    bits(3, 2);
    return *this;
  }

  // Flushes a partly filled last byte, whose unused high bits stay zero.
  ByteVector finish() {
    if (filled_ != 0) out_.push_back(current_);
    return out_;
  }

 private:
  // Fixed-code bit patterns: literal 0 (8 bits), length symbol 285 for 258 bytes (8 bits),
  // distance code 0 for distance 1 (5 bits), and end-of-block symbol 256 (7 bits).
  static constexpr std::uint32_t kLiteralZero = 0b00110000;
  static constexpr std::uint32_t kLength258 = 0b11000101;
  static constexpr std::uint32_t kDistance1 = 0;
  static constexpr std::uint32_t kEndOfBlock = 0;

  // DEFLATE packs bits from the lowest bit of each byte upward; a full byte moves to out_ and a
  // new one starts.
  void put_bit(std::uint32_t bit) {
    current_ = static_cast<std::uint8_t>(current_ | (bit << filled_));
    if (++filled_ == 8) {
      out_.push_back(current_);
      current_ = 0;
      filled_ = 0;
    }
  }
  // Header fields go least significant bit first, Huffman codes most significant first.
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put_bit((value >> i) & 1);
  }
  // Writes the top bit of the `length`-bit code first.
  void huffman(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put_bit((code >> i) & 1);
  }

  // out_ holds finished bytes, current_ the byte being filled, and filled_ how many of its bits (0
  // to 7) are used.
  ByteVector out_;
  std::uint8_t current_ = 0;
  int filled_ = 0;
};

// A gzip header with any of the optional fields.
struct GzipHeader {
  std::uint8_t flags = 0;
  ByteVector extra;
  std::string name;
  std::string comment;
  // When set, the header CRC16 has its low bit flipped so it cannot match.
  bool wrong_header_crc = false;

  static GzipHeader with_flags(std::uint8_t flags) {
    GzipHeader header;
    header.flags = flags;
    return header;
  }
  GzipHeader& set_extra(ByteVector bytes) {
    extra = std::move(bytes);
    return *this;
  }
  GzipHeader& set_name(std::string text) {
    name = std::move(text);
    return *this;
  }
  GzipHeader& set_comment(std::string text) {
    comment = std::move(text);
    return *this;
  }
  GzipHeader& break_header_crc() {
    wrong_header_crc = true;
    return *this;
  }
};

// Gzip FLG bits. Bit 0x20 is reserved, which the reserved_flag case uses.
constexpr std::uint8_t kFText = 0x01, kFHcrc = 0x02, kFExtra = 0x04, kFName = 0x08,
                       kFComment = 0x10;

// Builds one member around caller-given DEFLATE data. The trailer's crc and size are taken as
// given rather than computed, so tests can make them wrong.
ByteVector member(const GzipHeader& header, std::span<const std::uint8_t> deflate,
                  std::uint32_t crc, std::uint32_t size) {
  // ID1, ID2, method 8 (deflate), flags, a zero MTIME and XFL, then OS 0xFF.
  ByteVector out = {0x1F, 0x8B, 0x08, header.flags, 0, 0, 0, 0, 0, 0xFF};
  if (header.flags & kFExtra) {
    // XLEN as two little-endian bytes, followed by the extra bytes themselves.
    out.push_back(static_cast<std::uint8_t>(header.extra.size()));
    out.push_back(static_cast<std::uint8_t>(header.extra.size() >> 8));
    out.insert(out.end(), header.extra.begin(), header.extra.end());
  }
  // Name before comment, each ending in a zero byte, in the order gzip requires.
  for (const auto& [flag, text] :
       {std::pair{kFName, &header.name}, std::pair{kFComment, &header.comment}}) {
    if ((header.flags & flag) == 0) continue;
    out.insert(out.end(), text->begin(), text->end());
    out.push_back(0);
  }
  if (header.flags & kFHcrc) {
    // The header CRC is the low 16 bits of the CRC-32 of every header byte written so far.
    const std::uint32_t crc16 = (crc32_of(out) & 0xFFFF) ^ (header.wrong_header_crc ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(crc16));
    out.push_back(static_cast<std::uint8_t>(crc16 >> 8));
  }
  out.insert(out.end(), deflate.begin(), deflate.end());
  append_le32(out, crc);
  append_le32(out, size);
  return out;
}

// Throws on failure, so the tests below always work with a real member.
ByteVector gzip_of(std::span<const std::uint8_t> content) {
  auto out = gzip_compress(content);
  if (!out) throw std::runtime_error(out.error().message());
  return std::move(*out);
}

// The DEFLATE data of our own member of `content`.
ByteVector deflate_of(std::span<const std::uint8_t> content) {
  // Drops the first 10 bytes and the last 8, keeping what lies between the fixed header and the
  // CRC32/ISIZE trailer.
  const ByteVector whole = gzip_of(content);
  return ByteVector(whole.begin() + 10, whole.end() - 8);
}

TEST(GunzipBounded, FaultsOfTheMemberGiveTheirTexts) {
  const ByteVector content = text_content(5000);
  const ByteVector good = gzip_of(content);
  const ByteVector deflate = deflate_of(content);
  const std::uint32_t crc = crc32_of(content);
  const auto with = [&](std::size_t at, std::uint8_t value) {
    ByteVector out = good;
    out[at] = value;
    return out;
  };
  const auto cut = [](const ByteVector& bytes, std::size_t keep) {
    return ByteVector(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
  };
  const auto with_header = [&](const GzipHeader& header) {
    return member(header, deflate, crc, 5000);
  };
  // 65,536 bytes, one more than the 65,535-byte name accepted in the next test.
  const std::string long_text(65'536, 'x');
  const std::string prefix = "decompression failed: ";
  struct Case {
    std::string name;
    ByteVector payload;
    std::string expected;
  };
  // extra_field_cut keeps 3 of 10 extra bytes (10 + 2 XLEN). name_unterminated keeps "note"
  // without its zero byte. header_crc_cut keeps one of two CRC bytes. name_too_long_and_cut stops
  // right after the 65,536 name bytes, yet reports the length, so the length is judged before the
  // missing end.
  const Case cases[] = {
      {"empty", {}, prefix + "unexpected end of file"},
      {"wrong_id1", with(0, 0x1E), prefix + "invalid gzip header"},
      {"wrong_id1_alone", {0x00}, prefix + "invalid gzip header"},
      {"wrong_id2", with(1, 0x8C), prefix + "invalid gzip header"},
      {"method_not_deflate", with(2, 7), prefix + "invalid gzip header"},
      {"reserved_flag", with(3, 0x20), prefix + "invalid gzip header"},
      {"header_cut", cut(good, 9), prefix + "unexpected end of file"},
      {"extra_field_cut",
       cut(with_header(GzipHeader::with_flags(kFExtra).set_extra(ByteVector(10, 1))), 15),
       prefix + "unexpected end of file"},
      {"name_unterminated",
       cut(with_header(GzipHeader::with_flags(kFName).set_name("note.txt")), 14),
       prefix + "unexpected end of file"},
      {"name_too_long", with_header(GzipHeader::with_flags(kFName).set_name(long_text)),
       prefix + "gzip header field too long"},
      {"comment_too_long", with_header(GzipHeader::with_flags(kFComment).set_comment(long_text)),
       prefix + "gzip header field too long"},
      {"name_too_long_and_cut",
       cut(with_header(GzipHeader::with_flags(kFName).set_name(long_text)), 10 + 65'536),
       prefix + "gzip header field too long"},
      {"header_crc_wrong", with_header(GzipHeader::with_flags(kFHcrc).break_header_crc()),
       prefix + "corrupt gzip stream does not have a matching checksum"},
      {"header_crc_cut", cut(with_header(GzipHeader::with_flags(kFHcrc)), 11),
       prefix + "unexpected end of file"},
      {"trailer_crc_wrong", member({}, deflate, crc ^ 1, 5000),
       prefix + "corrupt gzip stream does not have a matching checksum"},
      {"trailer_length_wrong", member({}, deflate, crc, 5001),
       prefix + "corrupt gzip stream does not have a matching checksum"},
      {"deflate_damaged", member({}, DeflateWriter().reserved_block().finish(), 0, 0),
       prefix + "corrupt deflate stream"},
      {"deflate_cut", cut(good, 10 + deflate.size() / 2), prefix + "incomplete deflate stream"},
      {"trailer_missing", cut(good, good.size() - 8), prefix + "unexpected end of file"},
      {"trailer_cut", cut(good, good.size() - 3), prefix + "unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 10,000 is above the 5,000-byte content, so no case is decided by the limit.
    EXPECT_EQ(outcome(c.payload, 10'000), c.expected);
  }
}

TEST(GunzipBounded, OptionalHeaderFieldsAreSkippedAndBytesAfterTheMemberIgnored) {
  const ByteVector content = text_content(5000);
  // Every optional field at once, with the name at 65,535 bytes. The header is built by hand, so
  // the decoder must skip each field correctly to find the DEFLATE data.
  ByteVector payload = member(GzipHeader::with_flags(kFText | kFHcrc | kFExtra | kFName | kFComment)
                                  .set_extra(ByteVector(300, 7))
                                  .set_name(std::string(65'535, 'n'))
                                  .set_comment("made by hand"),
                              deflate_of(content), crc32_of(content), 5000);
  // A second member after the first must be ignored, not appended; the limit of exactly 5000 would
  // refuse its bytes.
  const ByteVector second_member = gzip_of(bytes_of("another member"));
  payload.insert(payload.end(), second_member.begin(), second_member.end());
  const auto out = gunzip_bounded(payload, 5000);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(*out == content);
}

TEST(GunzipBounded, OutputExactlyAtTheLimitPasses) {
  // Sizes cover empty output, a single byte, exactly one inflate step, and an output that ends
  // partway into a third step.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, kInflateStepBytes, 2 * kInflateStepBytes + 5}) {
    SCOPED_TRACE(size);
    const ByteVector content = random_content(size, size);
    const ByteVector payload = gzip_of(content);
    const auto out = gunzip_bounded(payload, size);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(*out == content);
    if (size > 0) {
      // One byte under the output size must fail with the limit text, not with a damage error.
      EXPECT_EQ(outcome(payload, size - 1), kLimitText);
    }
  }
}

// 256 MiB of zeros in 1.7 MiB (13 bits per 258 bytes): refused at the chunk-sized limit.
TEST(GunzipBounded, ABombIsRefusedAtItsLimit) {
  // 256 MiB at 13 bits per 258 bytes gives about 1.6 MiB of DEFLATE data, well under the 1/150
  // asserted below.
  const std::size_t bomb_size = std::size_t{256} << 20;
  const ByteVector bomb = member({}, DeflateWriter().zero_run_block(bomb_size, true).finish(), 0,
                                 static_cast<std::uint32_t>(bomb_size));
  ASSERT_LT(bomb.size(), bomb_size / 150);
  EXPECT_EQ(outcome(bomb, kChunkSize), kLimitText);
}

// Damage two steps past the limit is never reached: inflating stops within one step of
// the limit. Given room, the same member reaches the damage.
TEST(GunzipBounded, InflatingStopsWithinOneStepOfTheLimit) {
  const std::size_t limit = 8 * kInflateStepBytes;
  // The zero run is not final, so the reserved block follows it and damages the data two steps
  // past the limit.
  const ByteVector payload = member({},
                                    DeflateWriter()
                                        .zero_run_block(limit + 2 * kInflateStepBytes, false)
                                        .reserved_block()
                                        .finish(),
                                    0, 0);
  EXPECT_EQ(outcome(payload, limit), kLimitText);
  // With four times the room, inflation reaches the reserved block and reports it as corrupt data.
  EXPECT_EQ(outcome(payload, 4 * limit), "decompression failed: corrupt deflate stream");
}

// Content that exercises both stored and compressed blocks.
ByteVector interop_content() {
  ByteVector content = text_content(300'000);
  const ByteVector noise = random_content(70'000, 5);
  content.insert(content.end(), noise.begin(), noise.end());
  return content;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

constexpr const char* kPythonGzipWithName =
    "import gzip, io, sys\n"
    "buffer = io.BytesIO()\n"
    "with gzip.GzipFile(filename='note.txt', mode='wb', fileobj=buffer, mtime=1700000000) as "
    "member:\n"
    "    member.write(open(sys.argv[1], 'rb').read())\n"
    "sys.stdout.buffer.write(buffer.getvalue())\n";
// wbits 31 (16 + 15) makes zlib write a gzip wrapper with no file name.
constexpr const char* kPythonZlibGzip =
    "import sys, zlib\n"
    "writer = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
    "sys.stdout.buffer.write(writer.compress(open(sys.argv[1], 'rb').read()) + writer.flush())\n";
// wbits 31 makes zlib accept only gzip-wrapped data.
constexpr const char* kPythonZlibGunzip =
    "import sys, zlib\n"
    "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], 'rb').read(), 31))\n";

TEST(GunzipInterop, MembersOfOtherWritersDecode) {
  const TempDir dir;
  const ByteVector content = interop_content();
  const std::string input = (dir.path() / "input.bin").string();
  write_file(input, content);
  // These cover the name and time fields, and both the highest and the lowest gzip compression
  // levels.
  const std::vector<std::vector<std::string>> writers = {
      {"gzip", "-c", input},  // records the name and time
      {"gzip", "-n", "-9", "-c", input},
      {"gzip", "-1", "-c", input},
      {"python3", "-c", kPythonGzipWithName, input},
      {"python3", "-c", kPythonZlibGzip, input},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer[0] + " " + writer[1] + " " + writer[2]);
    const auto written = run_program(writer);
    ASSERT_TRUE(written);
    // The limit is exactly the content size, so any extra output would fail.
    const auto out = gunzip_bounded(bytes_of(*written), content.size());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(*out == content);
  }
}

TEST(GunzipInterop, OurMembersDecodeWithOtherReaders) {
  const TempDir dir;
  const ByteVector content = interop_content();
  const std::string path = (dir.path() / "member.gz").string();
  write_file(path, gzip_of(content));
  for (const auto& reader : std::vector<std::vector<std::string>>{
           {"gzip", "-d", "-c", path}, {"python3", "-c", kPythonZlibGunzip, path}}) {
    SCOPED_TRACE(reader[0]);
    const auto read = run_program(reader);
    ASSERT_TRUE(read);
    // The size is compared first, so a shorter or longer output fails without comparing bytes.
    EXPECT_TRUE(bytes_of(*read).size() == content.size() &&
                std::ranges::equal(bytes_of(*read), content));
  }
}

}  // namespace
}  // namespace lumra::core
