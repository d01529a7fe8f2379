#include "services/http/web_roots.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "support/folder_contents.h"
#include "support/test_pki.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;
using testing_support::BioFree;
using testing_support::X509Free;

// Where Debian's ca-certificates package keeps the Mozilla set, one certificate a file.
constexpr const char* kMozillaSet = "/usr/share/ca-certificates/mozilla";

// Each certificate of a PEM text as its subject and DER bytes, so that two lists compare
// certificate for certificate whatever their layout.
using Certificates = std::set<std::pair<std::string, std::string>>;

Certificates certificates_in(std::string_view pem) {
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Certificates certificates;
  while (const std::unique_ptr<X509, X509Free> certificate{
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    certificates.emplace(
        subject, std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the end of the text, reported as a missing start line
  return certificates;
}

Certificates only_in(const Certificates& these, const Certificates& those) {
  Certificates rest;
  std::ranges::set_difference(these, those, std::inserter(rest, rest.end()));
  return rest;
}

std::string subjects(const Certificates& certificates) {
  std::string text;
  for (const auto& [subject, der] : certificates) text += "\n  " + subject;
  return text;
}

// The build machine's own store may hold local authorities (update-ca-certificates adds
// /usr/local/share/ca-certificates to it); the program trusts Debian's list alone.
TEST(WebRoots, AreDebiansMozillaSetAndNothingElse) {
  Certificates mozilla;
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(kMozillaSet)) {
    if (entry.path().extension() != ".crt") continue;
    ++files;
    mozilla.merge(certificates_in(testing_support::read_file(entry.path())));
  }
  const Certificates compiled = certificates_in(kWebRootsPem);

  ASSERT_GT(files, 100U) << "Debian's Mozilla set is missing from " << kMozillaSet;
  EXPECT_EQ(mozilla.size(), files);
  EXPECT_TRUE(only_in(compiled, mozilla).empty())
      << "compiled in, not Mozilla's:" << subjects(only_in(compiled, mozilla));
  EXPECT_TRUE(only_in(mozilla, compiled).empty())
      << "Mozilla's, not compiled in:" << subjects(only_in(mozilla, compiled));
}

}  // namespace
}  // namespace lumra::services
