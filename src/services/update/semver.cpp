/*
 * Parses version text into a SemVer, orders two versions, and turns one back into text. Parsing
 * works from the right: build metadata after '+' comes off first, then pre-release identifiers
 * after the first '-', and the three release numbers are what remains. Parsing rejects numeric
 * identifiers with leading zeros, and the identifier comparison depends on that when it ranks
 * numbers by length.
 */
#include "services/update/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "lumra/core/text/split.h"

namespace lumra::services {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A lone "0" is allowed, but "01" is not.
bool has_leading_zero(std::string_view digits) {
  return digits.size() > 1 && digits.front() == '0';
}

// A number past the uint64 range makes from_chars report an error, so it yields none.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_digits(text) || has_leading_zero(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger.
std::strong_ordering compare_identifiers(std::string_view left, std::string_view right) {
  const bool left_numeric = is_digits(left);
  const bool right_numeric = is_digits(right);
  if (left_numeric && right_numeric) {
    // Longer means larger, so "10" ranks above "9". Equal lengths compare byte by byte, so "12"
    // ranks below "19".
    if (left.size() != right.size()) return left.size() <=> right.size();
    return left.compare(right) <=> 0;
  }
  if (left_numeric != right_numeric)
    return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return left.compare(right) <=> 0;
}

std::strong_ordering compare_pre_release(const std::vector<std::string>& left,
                                         const std::vector<std::string>& right) {
  // Either side is empty here, and the sizes are compared in swapped order. For example, left
  // empty and right ["rc"] gives 1 <=> 0, so the plain release ranks greater. Two empty lists are
  // equal.
  if (left.empty() || right.empty()) return right.size() <=> left.size();
  const std::size_t shared = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const auto order = compare_identifiers(left[i], right[i]); order != 0) return order;
  }
  // Every shared identifier matched, so the longer list ranks higher: "rc" is below "rc.1".
  return left.size() <=> right.size();
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // '+' is handled first, so a hyphen in the metadata, as in "1.0.0+a-b", is never taken as the
  // start of a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    // Build identifiers are checked only for their characters, so leading zeros are kept.
    if (!std::ranges::all_of(core::split(build, '.'), is_identifier)) return std::nullopt;
    version.build = build;
    text = text.substr(0, plus);
  }
  // Only the first '-' splits, so "1.0.0-a-b" has the one identifier "a-b".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (const std::string_view identifier : core::split(text.substr(dash + 1), '.')) {
      if (!is_identifier(identifier)) return std::nullopt;
      if (is_digits(identifier) && has_leading_zero(identifier)) return std::nullopt;
      version.pre_release.emplace_back(identifier);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = core::split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = parse_number(numbers[0]);
  const auto minor = parse_number(numbers[1]);
  const auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_semver(const SemVer& left, const SemVer& right) {
  if (const auto order = std::tie(left.major, left.minor, left.patch) <=>
                         std::tie(right.major, right.minor, right.patch);
      order != 0) {
    return order;
  }
  // Build metadata takes no part: a rebuild of the running version is that version, and
  // offering it would offer it again after every install.
  return compare_pre_release(left.pre_release, right.pre_release);
}

std::string to_string(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + join(version.pre_release, '.');
  // Build holds the raw text after '+', so parsing and then printing gives back the same metadata.
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace lumra::services
