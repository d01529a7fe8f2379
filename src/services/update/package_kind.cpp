/*
 * Guesses the system's package format from which package databases exist, and maps each package
 * kind to its lowercase name.
 */
#include "services/update/package_kind.h"

#include <filesystem>
#include <system_error>

namespace lumra::services {

PackageKind system_package_kind() {
  std::error_code ignored;
  // With the error_code overloads, a path that cannot be checked counts as absent instead of
  // throwing, so such a system is taken as deb.
  const bool rpm_system = std::filesystem::exists("/var/lib/rpm", ignored) &&
                          !std::filesystem::exists("/var/lib/dpkg/status", ignored);
  return rpm_system ? PackageKind::Rpm : PackageKind::Deb;
}

std::string_view package_kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::AppImage:
      return "appimage";
    case PackageKind::Deb:
      return "deb";
    case PackageKind::Rpm:
      return "rpm";
  }
  // Reached only by a value outside the three enumerators, which gets an empty name.
  return {};
}

}  // namespace lumra::services
