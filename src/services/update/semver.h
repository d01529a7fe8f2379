#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::services {

// A semantic version as the update feed announces it: MAJOR.MINOR.PATCH, then optional
// "-" pre-release identifiers and "+" build metadata.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;  // empty: none
};

// None when the text is not a semantic version: numbers without leading zeros,
// identifiers of ASCII letters, digits and "-", none of them empty.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Release numbers first, then the pre-release identifiers (a version without them ranks
// above the same numbers with them; numeric identifiers compare as numbers and below
// alphanumeric ones). Build metadata takes no part in the order.
[[nodiscard]] std::strong_ordering compare_semver(const SemVer& left, const SemVer& right);

// The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
[[nodiscard]] std::string to_string(const SemVer& version);

}  // namespace lumra::services
