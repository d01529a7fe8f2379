// The helper that installs an update of the system's package as root. The program starts
// it through pkexec with the path of a package it downloaded; the helper installs a copy
// of it that it has verified itself with the key compiled in here, when the copy is this
// program's package at a newer version than the installed one.
#include <span>
#include <string>
#include <vector>

#include "lumra/manifest/deployment.h"
#include "services/update/package_kind.h"
#include "services/update/privileged_install.h"

namespace {

lumra::services::PrivilegedInstallSettings installed_settings() {
  using lumra::services::PackageKind;
  using Command = std::vector<std::string>;
  const bool rpm = lumra::services::system_package_kind() == PackageKind::Rpm;
  // rpm refuses an upgrade whose dependencies are unmet before it changes anything, and
  // compares the versions itself: it refuses the installed version or an older one. apt
  // resolves what a new version depends on before dpkg unpacks anything, so an update it
  // cannot complete leaves the old version installed and configured; it removes no other
  // package for an update, and waits a while for another package manager to finish. rpm's
  // database holds only what rpm installed whole, so every version it lists is installed.
  const lumra::services::PackageQueries queries =
      rpm ? lumra::services::PackageQueries{.name_and_version =
                                                {"/usr/bin/rpm", "--query", "--package",
                                                 "--queryformat",
                                                 "%{NAME}\\n%{EPOCHNUM}:%{VERSION}-%{RELEASE}\\n"},
                                            .installed_version =
                                                {"/usr/bin/rpm", "--query", "--queryformat",
                                                 "installed %{EPOCHNUM}:%{VERSION}-%{RELEASE}\\n"},
                                            .compare_versions = {}}
          : lumra::services::PackageQueries{
                .name_and_version = {"/usr/bin/dpkg-deb", "--show",
                                     "--showformat=${Package}\\n${Version}\\n"},
                .installed_version = {"/usr/bin/dpkg-query", "--show",
                                      "--showformat=${db:Status-Status} ${Version}\\n"},
                .compare_versions = {"/usr/bin/dpkg", "--compare-versions"}};
  return {.key = std::string(lumra::manifest::kUpdatePubkey),
          .package_name = LUMRA_PACKAGE_NAME,
          .work_parent = "/var/tmp",
          .copy_name = rpm ? "update.rpm" : "update.deb",
          .queries = queries,
          .installer = rpm ? Command{"/usr/bin/rpm", "--upgrade"}
                           : Command{"/usr/bin/apt-get", "install", "--yes", "--quiet",
                                     "--no-remove", "-o", "DPkg::Lock::Timeout=60"}};
}

}  // namespace

int main(int argc, char** argv) {
  return static_cast<int>(lumra::services::run_privileged_install(
      std::span(argv, static_cast<std::size_t>(argc)), installed_settings()));
}
