// The update helper as the tests run it: the helper's own run, with the tests' fixed key
// (tests/fixtures/update-helper) in place of the release key, and apt under fakeroot
// installing into the throwaway root that LUMRA_TEST_ROOT names. The test points apt at
// that root through APT_CONFIG.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "lumra/core/text/base64.h"
#include "services/update/privileged_install.h"

int main(int argc, char** argv) {
  const char* root = std::getenv("LUMRA_TEST_ROOT");
  std::ifstream key_file(LUMRA_TEST_UPDATE_KEY, std::ios::binary);
  const std::string key_text(std::istreambuf_iterator<char>(key_file), {});
  const auto key = lumra::services::parse_minisign_public_key(lumra::core::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(key_text.data()), key_text.size())));
  if (root == nullptr || !key) return 2;
  const lumra::services::PrivilegedInstallSettings settings{
      .key = *key,
      .work_parent = std::filesystem::path(root) / "var/tmp",
      .copy_name = "update.deb",
      .installer = {"fakeroot", "apt-get", "install", "--yes", "--quiet", "--no-remove", "-o",
                    "DPkg::Lock::Timeout=60"}};
  return static_cast<int>(lumra::services::run_privileged_install(
      std::span(argv, static_cast<std::size_t>(argc)), settings));
}
