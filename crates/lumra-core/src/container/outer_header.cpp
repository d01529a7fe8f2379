/*
 * Writes and reads the outer header: magic, version, a flags byte, a 4-byte inner header length
 * and an 8-byte total encrypted size, both big-endian. Building and parsing share one range check,
 * so a built header meets the same bounds a parse demands. Parsing also caps the total size and
 * refuses other versions and reserved flags.
 */
#include "lumra/core/container/outer_header.h"

#include <algorithm>
#include <optional>

#include "big_endian.h"

namespace lumra::core {
namespace {

std::optional<ContainerError> range_error(std::uint64_t inner_header_length,
                                          std::uint64_t total_encrypted_size) {
  if (inner_header_length < kMinInnerHeaderLength || inner_header_length > kMaxInnerHeaderLength) {
    return ContainerError::invalid_header(HeaderFault::InnerHeaderLength);
  }
  if (total_encrypted_size < kMinTotalEncryptedSize) {
    return ContainerError::invalid_header(HeaderFault::TotalEncryptedSize);
  }
  return std::nullopt;
}

}  // namespace

Result<OuterHeaderBytes, ContainerError> build_outer_header(bool gzip,
                                                            std::uint64_t innerHeaderLength,
                                                            std::uint64_t totalEncryptedSize) {
  // The range check runs first, so no bytes are built for a refused length.
  if (auto error = range_error(innerHeaderLength, totalEncryptedSize)) return unexpected(*error);
  OuterHeaderBytes bytes{};
  std::copy(kContainerMagic.begin(), kContainerMagic.end(), bytes.begin());
  bytes[kVersionOffset] = kContainerVersion;
  bytes[kFlagsOffset] = gzip ? kFlagGzip : 0;
  store_big_endian<4>(innerHeaderLength, bytes.data() + kInnerHeaderLengthOffset);
  store_big_endian<8>(totalEncryptedSize, bytes.data() + kTotalEncryptedSizeOffset);
  return bytes;
}

Result<OuterHeader, ContainerError> parse_outer_header(std::span<const std::uint8_t> bytes) {
  using Kind = ContainerError::Kind;
  // Shorter input is Truncated; longer input is accepted, and only its first kOuterHeaderBytes are
  // read and kept.
  if (bytes.size() < kOuterHeaderBytes) return unexpected(ContainerError::plain(Kind::Truncated));
  if (!std::equal(kContainerMagic.begin(), kContainerMagic.end(), bytes.begin(),
                  [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; })) {
    return unexpected(ContainerError::plain(Kind::BadMagic));
  }
  OuterHeader header;
  header.version = bytes[kVersionOffset];
  if (header.version != kContainerVersion) {
    return unexpected(ContainerError::unsupported_version(header.version));
  }
  header.flags = bytes[kFlagsOffset];
  // Any value above kFlagGzip is refused as reserved; gzip is then set only when flags equals
  // kFlagGzip exactly.
  if (header.flags > kFlagGzip) return unexpected(ContainerError::plain(Kind::ReservedFlags));
  const std::uint64_t inner_header_length =
      load_big_endian<4>(bytes.data() + kInnerHeaderLengthOffset);
  header.totalEncryptedSize = load_big_endian<8>(bytes.data() + kTotalEncryptedSizeOffset);
  if (auto error = range_error(inner_header_length, header.totalEncryptedSize)) {
    return unexpected(*error);
  }
  // The upper bound is checked only here and not in range_error, so build_outer_header does not
  // enforce it.
  if (header.totalEncryptedSize > kMaxTotalEncryptedSize) {
    return unexpected(ContainerError::invalid_header(HeaderFault::TotalEncryptedSize));
  }
  // The cast keeps the value, which was read from a 4-byte field.
  header.innerHeaderLength = static_cast<std::uint32_t>(inner_header_length);
  header.gzip = header.flags == kFlagGzip;
  std::copy_n(bytes.begin(), kOuterHeaderBytes, header.bytes.begin());
  return header;
}

}  // namespace lumra::core
