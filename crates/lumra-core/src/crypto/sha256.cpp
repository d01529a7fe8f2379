/*
 * Computes SHA-256 with OpenSSL, either as a one-shot digest or through a streaming Sha256 whose
 * hidden Context owns an EVP_MD_CTX started with a digest fetched once. finish returns the digest
 * and restarts the context, so one object can hash again. The hex helpers print a digest as 64
 * lowercase hex digits. Any OpenSSL failure stops the process.
 */
#include "lumra/core/crypto/sha256.h"

#include "fatal.h"
#include "lumra/core/text/byte_view.h"
#include "openssl_handles.h"

namespace lumra::core {
namespace {

// Fetched once: an implicit fetch on every digest costs a lookup under a lock.
const EVP_MD* sha256_md() {
  static const openssl::Md md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) stop_with_error("SHA-256 is not available");
  return md.get();
}

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1)
    stop_with_error("SHA-256 failed to start");
}

}  // namespace

struct Sha256::Context {
  openssl::MdCtx ctx{EVP_MD_CTX_new()};
};

// The context is started at construction, so update may be called at once.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->ctx) stop_with_error("SHA-256 context allocation failed");
  start(context_->ctx.get());
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    stop_with_error("SHA-256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), nullptr) != 1) {
    stop_with_error("SHA-256 failed to finish");
  }
  // Restarting here means the next update begins a new message rather than continuing a finished
  // one.
  start(context_->ctx.get());
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, sha256_md(), nullptr) != 1) {
    stop_with_error("SHA-256 failed");
  }
  return digest;
}

std::string hex_lower_32(std::span<const std::uint8_t, kSha256Bytes> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * kSha256Bytes, '\0');
  for (std::size_t i = 0; i < kSha256Bytes; ++i) {
    // The high nibble comes first: byte 0xA7 writes 'a' then '7'.
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_lower_32(sha256(bytes));
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(bytes_of(text));
}

}  // namespace lumra::core
