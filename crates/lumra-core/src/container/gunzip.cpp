#include "lumra/core/container/gunzip.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string_view>

#include "lumra/core/container/constants.h"

// zlib inflates the raw DEFLATE data; the gzip framing is read here, because zlib's own
// gzip mode neither stops at an output bound between steps nor tells its faults apart
// in the texts callers show.

namespace lumra::core {
namespace {

constexpr std::uint8_t kId1 = 0x1F;
constexpr std::uint8_t kId2 = 0x8B;
constexpr std::uint8_t kMethodDeflate = 8;
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kReservedFlags = 0xE0;
constexpr std::size_t kFixedHeaderBytes = 10;
constexpr std::size_t kTrailerBytes = 8;
constexpr std::size_t kMaxHeaderTextBytes = 65'535;
// The decoder's limits never pass two of the largest chunks; reserving no more than that
// keeps a caller's huge limit from allocating up front.
constexpr std::uint64_t kMaxReserveBytes = 2 * kMaxChunkSize;

constexpr std::string_view kInvalidHeader = "invalid gzip header";
constexpr std::string_view kHeaderFieldTooLong = "gzip header field too long";
constexpr std::string_view kChecksumMismatch =
    "corrupt gzip stream does not have a matching checksum";
constexpr std::string_view kCorruptDeflate = "corrupt deflate stream";
constexpr std::string_view kIncompleteDeflate = "incomplete deflate stream";
constexpr std::string_view kUnexpectedEnd = "unexpected end of file";

ContainerError failed(std::string_view text) {
  return ContainerError::with_text(ContainerError::Kind::DecompressionFailed, std::string(text));
}

std::uint32_t load_little_endian(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) noexcept {
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

// Reads the gzip header and returns where the DEFLATE data starts. Bytes are judged in
// the order they come, so a wrong byte is reported before a payload that ends early.
Result<std::size_t, ContainerError> read_header(std::span<const std::uint8_t> payload) {
  const std::array<std::uint8_t, 3> leading = {kId1, kId2, kMethodDeflate};
  for (std::size_t i = 0; i < leading.size() && i < payload.size(); ++i) {
    if (payload[i] != leading[i]) return unexpected(failed(kInvalidHeader));
  }
  if (payload.size() > 3 && (payload[3] & kReservedFlags) != 0)
    return unexpected(failed(kInvalidHeader));
  if (payload.size() < kFixedHeaderBytes) return unexpected(failed(kUnexpectedEnd));

  const std::uint8_t flags = payload[3];
  std::size_t at = kFixedHeaderBytes;
  const auto have = [&](std::size_t count) { return payload.size() - at >= count; };
  if ((flags & kFlagExtra) != 0) {
    if (!have(2)) return unexpected(failed(kUnexpectedEnd));
    const std::size_t length = load_little_endian(payload.subspan(at, 2));
    at += 2;
    if (!have(length)) return unexpected(failed(kUnexpectedEnd));
    at += length;
  }
  for (const std::uint8_t text_field : {kFlagName, kFlagComment}) {
    if ((flags & text_field) == 0) continue;
    // The text and its terminating zero byte.
    const auto window = payload.subspan(at, std::min(payload.size() - at, kMaxHeaderTextBytes + 1));
    const auto zero = std::find(window.begin(), window.end(), std::uint8_t{0});
    if (zero == window.end()) {
      return unexpected(
          failed(window.size() > kMaxHeaderTextBytes ? kHeaderFieldTooLong : kUnexpectedEnd));
    }
    at += static_cast<std::size_t>(zero - window.begin()) + 1;
  }
  if ((flags & kFlagHeaderCrc) != 0) {
    if (!have(2)) return unexpected(failed(kUnexpectedEnd));
    if (load_little_endian(payload.subspan(at, 2)) != (crc32_of(payload.first(at)) & 0xFFFF)) {
      return unexpected(failed(kChecksumMismatch));
    }
    at += 2;
  }
  return at;
}

struct InflateEnd {
  void operator()(z_stream* stream) const noexcept { inflateEnd(stream); }
};

// Where inflated bytes go: a growing buffer, or a caller's fixed one.
class GrowingOutput {
 public:
  // Room for `expected` bytes is made with the first bytes, so a payload refused at its
  // header allocates nothing.
  GrowingOutput(Bytes& out, std::size_t expected) : out_(out), expected_(expected) {}
  [[nodiscard]] std::size_t size() const noexcept { return out_.size(); }
  void append(std::span<const std::uint8_t> bytes) {
    if (out_.capacity() == 0) out_.reserve(expected_);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  [[nodiscard]] std::span<const std::uint8_t> written() const noexcept { return out_; }

 private:
  Bytes& out_;
  std::size_t expected_;
};

class FixedOutput {
 public:
  explicit FixedOutput(std::span<std::uint8_t> out) : out_(out) {}
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // Callers never pass the limit, which is at most the buffer's size.
  void append(std::span<const std::uint8_t> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += bytes.size();
  }
  [[nodiscard]] std::span<const std::uint8_t> written() const noexcept { return out_.first(size_); }

 private:
  std::span<std::uint8_t> out_;
  std::size_t size_ = 0;
};

// Inflates raw DEFLATE data from the start of `data` into `out`, step by step, holding
// `out` to `limit`. Returns how many bytes of `data` the DEFLATE stream took.
template <class Output>
Result<std::size_t, ContainerError> inflate_bounded(std::span<const std::uint8_t> data,
                                                    std::uint64_t limit, Output& out) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return unexpected(failed(zError(Z_MEM_ERROR)));
  const std::unique_ptr<z_stream, InflateEnd> owner(&stream);

  std::array<std::uint8_t, kInflateStepBytes> step;
  std::size_t fed = 0;
  while (true) {
    if (stream.avail_in == 0 && fed < data.size()) {
      const std::size_t piece =
          std::min<std::size_t>(data.size() - fed, std::numeric_limits<uInt>::max());
      stream.next_in = data.data() + fed;
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    stream.next_out = step.data();
    stream.avail_out = static_cast<uInt>(step.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = step.size() - stream.avail_out;
    if (produced > limit - out.size()) {
      return unexpected(ContainerError::plain(ContainerError::Kind::DecompressionLimit));
    }
    out.append(std::span(step).first(produced));
    switch (status) {
      case Z_STREAM_END:
        return fed - stream.avail_in;
      case Z_OK:
      case Z_BUF_ERROR:
        break;
      case Z_MEM_ERROR:
        return unexpected(failed(zError(Z_MEM_ERROR)));
      default:
        return unexpected(failed(kCorruptDeflate));
    }
    // Room was left in the step and no input is left: the data stops mid-stream.
    if (stream.avail_out != 0 && stream.avail_in == 0 && fed == data.size()) {
      return unexpected(failed(kIncompleteDeflate));
    }
  }
}

// Header, DEFLATE data and trailer of one member into `out`; answers the length inflated.
template <class Output>
Result<std::size_t, ContainerError> gunzip_member(std::span<const std::uint8_t> payload,
                                                  std::uint64_t limit, Output& out) {
  auto data_start = read_header(payload);
  if (!data_start) return unexpected(std::move(data_start.error()));
  auto deflate_length = inflate_bounded(payload.subspan(*data_start), limit, out);
  if (!deflate_length) return unexpected(std::move(deflate_length.error()));

  const auto trailer = payload.subspan(*data_start + *deflate_length);
  if (trailer.size() < kTrailerBytes) return unexpected(failed(kUnexpectedEnd));
  if (load_little_endian(trailer.first(4)) != crc32_of(out.written()) ||
      load_little_endian(trailer.subspan(4, 4)) != static_cast<std::uint32_t>(out.size())) {
    return unexpected(failed(kChecksumMismatch));
  }
  return out.size();
}

}  // namespace

Result<Bytes, ContainerError> gunzip_bounded(std::span<const std::uint8_t> payload,
                                             std::uint64_t limit) {
  Bytes out;
  GrowingOutput output(out, std::min(limit, kMaxReserveBytes));
  return gunzip_member(payload, limit, output).map([&](std::size_t) { return std::move(out); });
}

Result<std::size_t, ContainerError> gunzip_bounded_into(std::span<const std::uint8_t> payload,
                                                        std::span<std::uint8_t> out) {
  FixedOutput output(out);
  return gunzip_member(payload, out.size(), output);
}

}  // namespace lumra::core
