// The helper that installs an update of the system's package as root. The program starts
// it through pkexec with the path of a package it downloaded; the helper installs a copy
// of it that it has verified itself with the key compiled in here.
#include <cstdio>
#include <span>

#include "lumra/manifest/deployment.h"
#include "services/update/package_kind.h"
#include "services/update/privileged_install.h"

namespace {

lumra::services::PrivilegedInstallSettings installed_settings(
    const lumra::services::MinisignPublicKey& key) {
  using lumra::services::PackageKind;
  const bool rpm = lumra::services::system_package_kind() == PackageKind::Rpm;
  // rpm refuses an upgrade whose dependencies are unmet before it changes anything. apt
  // resolves what a new version depends on before dpkg unpacks anything, so an update it
  // cannot complete leaves the old version installed and configured; it removes no other
  // package for an update, and waits a while for another package manager to finish.
  return {
      .key = key,
      .work_parent = "/var/tmp",
      .copy_name = rpm ? "update.rpm" : "update.deb",
      .installer = rpm ? std::vector<std::string>{"/usr/bin/rpm", "--upgrade"}
                       : std::vector<std::string>{"/usr/bin/apt-get", "install", "--yes", "--quiet",
                                                  "--no-remove", "-o", "DPkg::Lock::Timeout=60"}};
}

}  // namespace

int main(int argc, char** argv) {
  const auto key = lumra::services::parse_minisign_public_key(lumra::manifest::kUpdatePubkey);
  if (!key) {
    std::fprintf(stderr, "lumra-desktop update helper: the compiled-in key: %s\n",
                 key.error().c_str());
    return static_cast<int>(lumra::services::HelperExit::NotVerified);
  }
  return static_cast<int>(lumra::services::run_privileged_install(
      std::span(argv, static_cast<std::size_t>(argc)), installed_settings(*key)));
}
