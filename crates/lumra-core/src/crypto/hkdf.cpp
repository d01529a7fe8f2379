#include "lumra/core/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "fatal.h"
#include "openssl_handles.h"

namespace lumra::core {
namespace {

constexpr std::size_t kMaxOutputBytes = 255 * 32;

EVP_KDF* hkdf_kdf() {
  static const openssl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) stop_with_error("HKDF is not available");
  return kdf.get();
}

// OpenSSL takes octet-string parameters through non-const pointers it only reads.
OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()),
                                           bytes.size());
}

}  // namespace

void hkdf_sha256(std::span<const std::uint8_t> input_key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.size() > kMaxOutputBytes) stop_with_error("HKDF output longer than 8160 bytes");
  // OpenSSL refuses to derive zero bytes, which RFC 5869 allows: there is nothing to do.
  if (out.empty()) return;
  // OpenSSL takes a key parameter without a data pointer for a missing key and fails the
  // derivation, so an empty key is passed as an empty buffer that exists.
  static constexpr std::uint8_t kEmptyKey[1] = {};
  if (input_key.empty()) input_key = std::span(kEmptyKey, 0);
  const openssl::KdfCtx ctx(EVP_KDF_CTX_new(hkdf_kdf()));
  if (!ctx) stop_with_error("HKDF context allocation failed");

  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] = octets(OSSL_KDF_PARAM_KEY, input_key);
  if (!salt.empty()) params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[count] = OSSL_PARAM_construct_end();

  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    stop_with_error("HKDF-SHA256 derivation failed");
  }
}

}  // namespace lumra::core
