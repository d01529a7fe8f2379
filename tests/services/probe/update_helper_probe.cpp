// The update helper as the tests run it: the helper's own run, with the tests' fixed key
// (tests/fixtures/update-helper) in place of the release key unless LUMRA_TEST_HELPER_KEY
// gives another, and dpkg and apt under fakeroot (or rpm) reading and installing into the
// throwaway root that LUMRA_TEST_ROOT names. The test points apt at that root through
// APT_CONFIG.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumra/core/text/base64.h"
#include "services/update/privileged_install.h"

namespace {

using Command = std::vector<std::string>;
using lumra::services::PackageQueries;

// dpkg's queries and apt under fakeroot, or with LUMRA_TEST_PACKAGE_KIND=rpm, rpm's, all in
// the throwaway root.
PackageQueries queries(const std::filesystem::path& root, bool rpm) {
  if (rpm) {
    return {.name_and_version = {"rpm", "--query", "--package", "--queryformat",
                                 "%{NAME}\\n%{EPOCHNUM}:%{VERSION}-%{RELEASE}\\n"},
            .installed_version = {"rpm", "--root", root.string(), "--query", "--queryformat",
                                  "installed %{EPOCHNUM}:%{VERSION}-%{RELEASE}\\n"},
            .compare_versions = {}};
  }
  return {.name_and_version = {"dpkg-deb", "--show", "--showformat=${Package}\\n${Version}\\n"},
          .installed_version = {"dpkg-query", "--admindir=" + (root / "var/lib/dpkg").string(),
                                "--show", "--showformat=${db:Status-Status} ${Version}\\n"},
          .compare_versions = {"dpkg", "--compare-versions"}};
}

Command installer(const std::filesystem::path& root, bool rpm) {
  if (rpm) return {"rpm", "--root", root.string(), "--upgrade"};
  return {"fakeroot", "apt-get",     "install", "--yes",
          "--quiet",  "--no-remove", "-o",      "DPkg::Lock::Timeout=60"};
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("LUMRA_TEST_ROOT");
  if (root == nullptr) return 2;
  std::ifstream key_file(LUMRA_TEST_UPDATE_KEY, std::ios::binary);
  const std::string key_text(std::istreambuf_iterator<char>(key_file), {});
  const char* key = std::getenv("LUMRA_TEST_HELPER_KEY");
  const char* kind = std::getenv("LUMRA_TEST_PACKAGE_KIND");
  const bool rpm = kind != nullptr && std::string_view(kind) == "rpm";
  const std::filesystem::path root_path(root);
  const lumra::services::PrivilegedInstallSettings settings{
      .key = key != nullptr
                 ? std::string(key)
                 : lumra::core::base64_encode(std::span(
                       reinterpret_cast<const std::uint8_t*>(key_text.data()), key_text.size())),
      .package_name = LUMRA_PACKAGE_NAME,
      .work_parent = root_path / "var/tmp",
      .copy_name = rpm ? "update.rpm" : "update.deb",
      .queries = queries(root_path, rpm),
      .installer = installer(root_path, rpm)};
  return static_cast<int>(lumra::services::run_privileged_install(
      std::span(argv, static_cast<std::size_t>(argc)), settings));
}
