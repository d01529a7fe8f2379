#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lumra/core/result.h"

namespace lumra::services {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm {
  Prehashed,  // "ED": the signature covers the BLAKE2b-512 hash of the file
  Legacy,     // "Ed": the signature covers the file itself
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " label
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from the standard base64 of a minisign public-key file (its comment line and
// its key line). The error is the text users see.
[[nodiscard]] Result<MinisignPublicKey, std::string> parse_minisign_public_key(
    std::string_view base64_file);

// A signature file is four short lines; anything far larger is not one.
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;

// A signature file's four lines, as the base64 of the file (the form the update feed
// carries).
[[nodiscard]] Result<MinisignSignature, std::string> parse_minisign_signature(
    std::string_view base64_file);

// The same from the signature file itself.
[[nodiscard]] Result<MinisignSignature, std::string> parse_minisign_signature_file(
    std::string_view file);

// Whether the signature was made with the configured key. The key id travels in the
// feed, so a package signed with another key can be refused before it is downloaded.
[[nodiscard]] Result<void, std::string> check_key_id(const MinisignPublicKey& key,
                                                     const MinisignSignature& signature);

// Checks the key id, the signature of `content`, the whole signed file, and the signature
// of the trusted comment; all three must hold.
[[nodiscard]] Result<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::span<const std::uint8_t> content);

// verify_minisign over the regular file open at `file`, from its start to its end. A
// prehashed signature's file is read in fixed blocks, so memory stays flat whatever its size;
// a legacy signature covers the file itself, which is mapped read-only for the check.
[[nodiscard]] Result<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                             const MinisignSignature& signature,
                                                             int file);

}  // namespace lumra::services
