#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumra::testing_support {

struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509ExtensionFree {
  void operator()(X509_EXTENSION* extension) const noexcept { X509_EXTENSION_free(extension); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// A certificate with its private key, made in memory for one test and never written out
// unless the test does so itself.
class TestCertificate {
 public:
  TestCertificate(std::unique_ptr<X509, X509Free> certificate,
                  std::unique_ptr<EVP_PKEY, PkeyFree> key)
      : certificate_(std::move(certificate)), key_(std::move(key)) {}

  [[nodiscard]] X509* certificate() const { return certificate_.get(); }
  [[nodiscard]] EVP_PKEY* key() const { return key_.get(); }

  // A certificate and key written out by pem() and key_pem(), read back in another process.
  static TestCertificate from_pem(const std::string& certificate, const std::string& key) {
    std::unique_ptr<BIO, BioFree> certificate_bio(
        BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())));
    std::unique_ptr<BIO, BioFree> key_bio(
        BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    if (!certificate_bio || !key_bio) throw std::runtime_error("cannot read a test certificate");
    std::unique_ptr<X509, X509Free> read_certificate(
        PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, PkeyFree> read_key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!read_certificate || !read_key) throw std::runtime_error("cannot read a test certificate");
    return TestCertificate(std::move(read_certificate), std::move(read_key));
  }

  [[nodiscard]] std::string pem() const {
    return write_pem([this](BIO* bio) { return PEM_write_bio_X509(bio, certificate_.get()); });
  }

  // The private key, unencrypted: it is a throwaway that guards nothing.
  [[nodiscard]] std::string key_pem() const {
    return write_pem([this](BIO* bio) {
      return PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  // The name OpenSSL looks a CA up by in a hashed CA folder: "<subject hash>.0".
  [[nodiscard]] std::string ca_folder_name() const {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate_.get()));
    return name;
  }

 private:
  template <typename Write>
  static std::string write_pem(const Write& write) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write a test certificate");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  }

  std::unique_ptr<X509, X509Free> certificate_;
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

// A throwaway certificate authority (P-256, valid from an hour ago for a day) that issues
// server certificates for 127.0.0.1 or for host names. Give each CA of one test its own
// name: a CA folder finds CAs by the hash of their name.
class TestCa {
 public:
  explicit TestCa(const std::string& name = "Lumra Test CA") : self_(make(name, {}, nullptr)) {}

  [[nodiscard]] const TestCertificate& certificate() const { return self_; }
  [[nodiscard]] std::string pem() const { return self_.pem(); }

  [[nodiscard]] TestCertificate issue_for_loopback() const {
    return make("127.0.0.1", "IP:127.0.0.1", &self_);
  }

  // One certificate for every host named, so that one server can speak for them all.
  [[nodiscard]] TestCertificate issue_for_hosts(const std::vector<std::string>& hosts) const {
    std::string names;
    for (const std::string& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
    return make(hosts.at(0), names, &self_);
  }

 private:
  static TestCertificate make(const std::string& common_name, const std::string& subject_alt_name,
                              const TestCertificate* issuer) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> certificate(X509_new());
    if (!key || !certificate) throw std::runtime_error("cannot make a test key");
    X509* self = certificate.get();
    X509_set_version(self, X509_VERSION_3);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(self), serial++);
    X509_gmtime_adj(X509_getm_notBefore(self), -3600);
    X509_gmtime_adj(X509_getm_notAfter(self), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(self), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509* issuer_certificate = issuer != nullptr ? issuer->certificate() : self;
    X509_set_issuer_name(self, X509_get_subject_name(issuer_certificate));
    X509_set_pubkey(self, key.get());

    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer_certificate, self, nullptr, nullptr, 0);
    const bool is_ca = issuer == nullptr;
    add_extension(self, context, NID_basic_constraints,
                  is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(self, context, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(self, context, NID_subject_key_identifier, "hash");
    if (!is_ca) {
      add_extension(self, context, NID_authority_key_identifier, "keyid");
      add_extension(self, context, NID_ext_key_usage, "serverAuth");
      add_extension(self, context, NID_subject_alt_name, subject_alt_name.c_str());
    }

    EVP_PKEY* signing_key = issuer != nullptr ? issuer->key() : key.get();
    if (X509_sign(self, signing_key, EVP_sha256()) == 0)
      throw std::runtime_error("cannot sign a test certificate");
    return TestCertificate(std::move(certificate), std::move(key));
  }

  static void add_extension(X509* certificate, X509V3_CTX& context, int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, X509ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
      throw std::runtime_error("cannot add a test certificate extension");
    }
  }

  TestCertificate self_;
};

}  // namespace lumra::testing_support
