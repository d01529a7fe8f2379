/*
 * Parses minisign public keys and signature files and checks a signature against bytes in memory
 * or an open file. Parsing splits the decoded text into lines, requires the expected line count
 * and labels, then copies fixed-size fields out of the base64 key and signature packets at fixed
 * offsets. Both verify paths check the key id first. They then verify either the content itself
 * (Legacy) or its 64-byte BLAKE2b hash (Prehashed), and finally the global signature over the
 * signature bytes plus the trusted comment. For a file, a prehashed signature streams 1 MiB blocks
 * through the hash, while a legacy one maps the file and reuses verify_minisign.
 */
#include "services/update/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "lumra/core/crypto/ed25519.h"
#include "lumra/core/text/base64.h"
#include "lumra/core/text/os_error.h"
#include "lumra/core/text/split.h"
#include "services/fs/regular_file.h"

namespace lumra::services {
namespace {

constexpr std::string_view kUntrustedLabel = "untrusted comment: ";
constexpr std::string_view kTrustedLabel = "trusted comment: ";
// What a prehashed file is read in.
constexpr std::size_t kHashBlockBytes = std::size_t{1} << 20;

using Digest = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// The lines of a text file, the final line feed not opening an empty last line.
std::vector<std::string_view> file_lines(std::string_view text) {
  // Only one trailing line feed is dropped, so "a\nb\n\n" still yields three lines, "a", "b" and
  // "", and then fails the exact line-count checks of the parsers.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines = core::split(text, '\n');
  for (std::string_view& line : lines) {
    // Also accepts files saved with CRLF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

Result<std::string, std::string> decode_file(std::string_view base64_file, std::string_view what) {
  const auto decoded = core::base64_decode(base64_file);
  // `what` names the file being decoded ("public key" or "signature"), so the user sees which
  // input was bad.
  if (!decoded) return unexpected("invalid base64 in the " + std::string(what));
  return std::string(decoded->begin(), decoded->end());
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, const std::vector<std::uint8_t>& source,
               std::size_t offset) {
  // Copies exactly N bytes starting at `offset`; callers check the packet size first, for example
  // 2 + 8 + 32 = 42 for a key packet with its key id at offset 2 and key at offset 10.
  std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(offset), N, target.begin());
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string read_error(const std::string& reason) {
  return "cannot read the package: " + reason;
}

// The signature over `signed_bytes` (the content, or its hash for a prehashed signature),
// then the signature of the trusted comment.
Result<void, std::string> verify_signed_bytes(const MinisignPublicKey& key,
                                              const MinisignSignature& signature,
                                              std::span<const std::uint8_t> signed_bytes) {
  // Checks the first signature, over the content or its hash.
  if (!core::verify_ed25519_strict(key.key, signed_bytes, signature.signature)) {
    return unexpected(std::string("the package's signature does not verify"));
  }
  // The trusted comment is signed together with the signature, so neither can be swapped.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  // The global message is the 64 raw signature bytes followed by the comment text without its
  // label.
  global_message += signature.trusted_comment;
  if (!core::verify_ed25519_strict(key.key, as_bytes(global_message), signature.global_signature)) {
    return unexpected(std::string("the signature's trusted comment does not verify"));
  }
  return {};
}

Result<Digest, std::string> hash_file(int file) {
  crypto_generichash_state state;
  // No key and a 64-byte output, matching Digest and the hash verify_minisign computes in memory,
  // so both paths sign the same bytes.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> block(kHashBlockBytes);
  for (std::uint64_t offset = 0;;) {
    // Reads at an explicit offset, so the loop does not depend on or move the descriptor's file
    // position; a zero count marks the end.
    auto count = read_at(file, block, offset);
    if (!count) return unexpected(read_error(count.error()));
    if (*count == 0) break;
    crypto_generichash_update(&state, block.data(), *count);
    offset += *count;
  }
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

struct Unmap {
  std::size_t length;
  // munmap needs the mapping's length, so the deleter carries it alongside the address.
  void operator()(void* address) const noexcept { ::munmap(address, length); }
};

// Ed25519 without a prehash needs the whole message at once: the file is mapped rather
// than copied into memory.
Result<void, std::string> verify_legacy_file(const MinisignPublicKey& key,
                                             const MinisignSignature& signature, int file) {
  struct stat status {};
  if (::fstat(file, &status) != 0) return unexpected(read_error(core::os_error_text(errno)));
  const auto size = static_cast<std::size_t>(status.st_size);
  // mmap rejects a zero length, so an empty file is verified as an empty span.
  if (size == 0) return verify_minisign(key, signature, {});
  void* const address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
  if (address == MAP_FAILED) return unexpected(read_error(core::os_error_text(errno)));
  const std::unique_ptr<void, Unmap> mapping(address, Unmap{size});
  return verify_minisign(key, signature,
                         std::span(static_cast<const std::uint8_t*>(address), size));
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file) {
  auto file = decode_file(base64_file, "public key");
  if (!file) return unexpected(std::move(file.error()));
  const std::vector<std::string_view> lines = file_lines(*file);
  // A public-key file is exactly a comment line and a key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedLabel)) {
    return unexpected(std::string("the public key is not a minisign public-key file"));
  }
  const auto packet = core::base64_decode(lines[1]);
  // 42 bytes are the two algorithm bytes "Ed", the 8-byte key id and the 32-byte key.
  if (!packet || packet->size() != 42 || (*packet)[0] != 'E' || (*packet)[1] != 'd') {
    return unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  MinisignPublicKey key;
  copy_into(key.key_id, *packet, 2);
  copy_into(key.key, *packet, 10);
  return key;
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file) {
  // Base64 is about 4/3 of the decoded size, so this bounds the text before decoding. A file
  // within the limit always passes here, and the decoded size is checked again afterwards.
  if (base64_file.size() > kMaxSignatureFileBytes * 2)
    return unexpected(std::string("the signature is too long"));
  auto file = decode_file(base64_file, "signature");
  if (!file) return unexpected(std::move(file.error()));
  return parse_minisign_signature_file(*file);
}

Result<MinisignSignature, std::string> parse_minisign_signature_file(std::string_view file) {
  if (file.size() > kMaxSignatureFileBytes)
    return unexpected(std::string("the signature is too long"));
  const std::vector<std::string_view> lines = file_lines(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedLabel) ||
      !lines[2].starts_with(kTrustedLabel)) {
    return unexpected(std::string("the signature is not a minisign signature file"));
  }
  const auto packet = core::base64_decode(lines[1]);
  const auto global = core::base64_decode(lines[3]);
  // 74 bytes are two algorithm bytes, the 8-byte key id and the 64-byte signature; the global
  // signature is 64 bytes alone.
  if (!packet || packet->size() != 74 || !global || global->size() != 64) {
    return unexpected(std::string("the signature is not a minisign signature file"));
  }
  MinisignSignature signature;
  // Only the case of the second letter tells the prehashed "ED" from the legacy "Ed".
  const std::string_view algorithm(reinterpret_cast<const char*>(packet->data()), 2);
  if (algorithm == "ED") {
    signature.algorithm = MinisignAlgorithm::Prehashed;
  } else if (algorithm == "Ed") {
    signature.algorithm = MinisignAlgorithm::Legacy;
  } else {
    return unexpected(std::string("unsupported signature algorithm"));
  }
  copy_into(signature.key_id, *packet, 2);
  copy_into(signature.signature, *packet, 10);
  signature.trusted_comment = lines[2].substr(kTrustedLabel.size());
  copy_into(signature.global_signature, *global, 0);
  return signature;
}

Result<void, std::string> check_key_id(const MinisignPublicKey& key,
                                       const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) {
    return unexpected(
        std::string("the signature was made with another key than the configured one"));
  }
  return {};
}

Result<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                          const MinisignSignature& signature,
                                          std::span<const std::uint8_t> content) {
  // A signature from another key is refused before any signature check runs.
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  if (signature.algorithm == MinisignAlgorithm::Legacy)
    return verify_signed_bytes(key, signature, content);
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), content.data(), content.size(), nullptr, 0);
  return verify_signed_bytes(key, signature, digest);
}

Result<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                               const MinisignSignature& signature, int file) {
  // Legacy signatures cover the whole file and need it mapped; prehashed ones only need its
  // streamed hash.
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  if (signature.algorithm == MinisignAlgorithm::Legacy)
    return verify_legacy_file(key, signature, file);
  const auto digest = hash_file(file);
  // hash_file's error already carries the "cannot read the package: " prefix.
  if (!digest) return unexpected(digest.error());
  return verify_signed_bytes(key, signature, *digest);
}

}  // namespace lumra::services
