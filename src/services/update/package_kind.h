#pragma once

#include <cstdint>
#include <string_view>

namespace lumra::services {

// The largest update package that is downloaded or installed.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;

// How the running program was installed, and so how an update replaces it.
enum class PackageKind { AppImage, Deb, Rpm };

// The system's package format: rpm where rpm keeps a database and dpkg none, else deb.
[[nodiscard]] PackageKind system_package_kind();

// The package kind as the feed and the pages name it: "appimage", "deb" or "rpm".
[[nodiscard]] std::string_view package_kind_name(PackageKind kind);

}  // namespace lumra::services
