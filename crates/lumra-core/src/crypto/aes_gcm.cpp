#include "lumra/core/crypto/aes_gcm.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>

#include "fatal.h"
#include "openssl_handles.h"

namespace lumra::core {
namespace {

// EVP takes lengths as int; longer texts go through in pieces of this size.
constexpr std::size_t kMaxUpdateBytes = std::size_t{1} << 30;

// Fetched once: the legacy EVP_aes_256_gcm() would repeat the fetch on every init.
EVP_CIPHER* aes_256_gcm() {
  static const openssl::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher) stop_with_error("AES-256-GCM is not available");
  return cipher.get();
}

enum class Direction { Encrypt = 1, Decrypt = 0 };

// A context keyed with the key and nonce that has taken in the associated data.
openssl::CipherCtx start(Direction direction, AesKey key, GcmNonceView nonce,
                         std::span<const std::uint8_t> aad) {
  openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ctx;
  int unused = 0;
  const bool ok = EVP_CipherInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(),
                                     static_cast<int>(direction), nullptr) == 1 &&
                  (aad.empty() || EVP_CipherUpdate(ctx.get(), nullptr, &unused, aad.data(),
                                                   static_cast<int>(aad.size())) == 1);
  if (!ok) ctx.reset();
  return ctx;
}

// Runs `in` through the cipher into `out` (same length); GCM holds back no bytes.
bool transform(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t piece = std::min(kMaxUpdateBytes, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(piece)) !=
            1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

// At least a tag, and no more ciphertext than the cipher allows under one nonce.
bool is_openable_length(std::size_t sealed_size) noexcept {
  return sealed_size >= kGcmTagBytes && sealed_size <= kGcmMaxPlaintextBytes + 2 * kGcmTagBytes;
}

ContainerError encrypt_failed() {
  return ContainerError::with_text(ContainerError::Kind::Crypto,
                                   std::string(kGcmEncryptFailedText));
}

}  // namespace

std::optional<AesKey> as_aes_key(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != kAesKeyBytes) return std::nullopt;
  return AesKey(bytes.data(), kAesKeyBytes);
}

Result<void, ContainerError> aes_gcm_seal_into(AesKey key, GcmNonceView nonce,
                                               std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<std::uint8_t> sealed) {
  if (plaintext.size() > kGcmMaxPlaintextBytes || aad.size() > INT_MAX ||
      sealed.size() != plaintext.size() + kGcmTagBytes) {
    return unexpected(encrypt_failed());
  }
  const auto ctx = start(Direction::Encrypt, key, nonce, aad);
  int final_bytes = 0;
  if (!ctx || !transform(ctx.get(), plaintext, sealed.data()) ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + plaintext.size(), &final_bytes) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          sealed.data() + plaintext.size()) != 1) {
    return unexpected(encrypt_failed());
  }
  return {};
}

Result<Bytes, ContainerError> aes_gcm_seal(AesKey key, GcmNonceView nonce,
                                           std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kGcmMaxPlaintextBytes) return unexpected(encrypt_failed());
  Bytes sealed(plaintext.size() + kGcmTagBytes);
  return aes_gcm_seal_into(key, nonce, aad, plaintext, sealed).map([&] {
    return std::move(sealed);
  });
}

Result<void, ContainerError> aes_gcm_open_into(AesKey key, GcmNonceView nonce,
                                               std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> sealed,
                                               std::span<std::uint8_t> plaintext) {
  const auto failed = [] {
    return unexpected(ContainerError::plain(ContainerError::Kind::AuthFailed));
  };
  if (!is_openable_length(sealed.size()) || aad.size() > INT_MAX ||
      plaintext.size() != sealed.size() - kGcmTagBytes) {
    return failed();
  }
  const auto ciphertext = sealed.first(sealed.size() - kGcmTagBytes);
  const auto tag = sealed.last(kGcmTagBytes);

  const auto ctx = start(Direction::Decrypt, key, nonce, aad);
  if (!ctx) return failed();
  int final_bytes = 0;
  // The tag is only judged in the final step, after every byte has been decrypted, so
  // the plaintext is wiped unless the tag holds.
  const bool authentic =
      transform(ctx.get(), ciphertext, plaintext.data()) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + plaintext.size(), &final_bytes) == 1;
  if (!authentic) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return failed();
  }
  return {};
}

Result<Bytes, ContainerError> aes_gcm_open(AesKey key, GcmNonceView nonce,
                                           std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t> sealed) {
  // Sized only for a sealed text of an accepted length; any other is refused unread.
  Bytes plaintext(is_openable_length(sealed.size()) ? sealed.size() - kGcmTagBytes : 0);
  return aes_gcm_open_into(key, nonce, aad, sealed, plaintext).map([&] {
    return std::move(plaintext);
  });
}

}  // namespace lumra::core
