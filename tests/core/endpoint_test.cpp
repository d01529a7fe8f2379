/*
 * Checks validate_endpoint, which takes a field name, a value, the scheme it must use and whether
 * it must be a bare origin. It returns either nothing or a rejection that carries the field and
 * one reason. A table of cases, kept in rule order, goes through one parameterized test that
 * compares the whole rejection with endpoint_rejection. Further tests probe the length, host and
 * label limits, check that the caller's field name comes back, and call the helpers
 * host_ends_in_number and has_dot_segment directly.
 */
#include "lumra/core/safety/endpoint.h"

#include <gtest/gtest.h>

#include <string>

#include "lumra/core/deployment.h"

namespace lumra::core {
namespace {

// A std::string copy of kRootDomain, so that case values can be built with +.
const std::string R(kRootDomain);

// One input and its expected outcome; scheme and is_origin go unchanged to validate_endpoint.
struct EndpointCase {
  std::string value;
  std::string scheme;
  bool is_origin;
  std::string reason;  // empty: accepted
};

// gtest calls this to print a parameter in failure output; values over 60 bytes are cut to 60 plus
// "..." so the 2041-byte case does not flood the log.
void PrintTo(const EndpointCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.value.size() > 60 ? c.value.substr(0, 60) + "..." : c.value);
}

class ValidateEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(ValidateEndpoint, ReportsTheFirstBrokenRule) {
  const EndpointCase& c = GetParam();
  const auto rejection = validate_endpoint("chatOrigin", c.value, c.scheme, c.is_origin);
  if (c.reason.empty()) {
    // The streamed message is evaluated only when the expectation fails, that is when a rejection
    // exists, so rejection->reason is never read from an empty optional.
    EXPECT_FALSE(rejection.has_value()) << c.value << " -> " << rejection->reason;
  } else {
    // ASSERT ends the test here, so *rejection below is never dereferenced on an accepted value.
    ASSERT_TRUE(rejection.has_value()) << c.value;
    // Comparing the whole rejection checks the field name too, and the reason must match word for
    // word.
    EXPECT_EQ(*rejection, endpoint_rejection("chatOrigin", c.reason)) << c.value;
  }
}

// Tail of the outside-domain reason, used as "host evil" + R + kOutside, so the message names the
// host, then R and *.R.
const std::string kOutside = " is outside " + R + " / *." + R;
// One reason covers dotted, decimal-integer, octal and hex hosts alike.
const std::string kIpv4 = "IPv4 literal (incl. decimal/octal/hex forms) not allowed";

// In rule order; each row is the first input that breaks that rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateEndpoint,
    testing::Values(
        EndpointCase{"https://" + R, "https", true, ""},
        EndpointCase{"https://chat." + R, "https", true, ""},
        EndpointCase{"wss://ws." + R + "/socket", "wss", false, ""},
        EndpointCase{"wss://ws." + R + "/a/.b", "wss", false, ""},
        EndpointCase{"", "https", true, "empty or too long"},
        EndpointCase{"https://" + std::string(2041, 'a'), "https", true, "empty or too long"},
        EndpointCase{"https://chat." + R + " ", "https", true,
                     "non-ASCII, whitespace or control characters"},
        EndpointCase{"https://ch\xC3\xA4t." + R, "https", true,
                     "non-ASCII, whitespace or control characters"},
        EndpointCase{"https://chat." + R + "\\x", "https", true, "backslash not allowed"},
        EndpointCase{"http://chat." + R, "https", true, "scheme must be https://"},
        EndpointCase{"HTTPS://chat." + R, "https", true, "scheme must be https://"},
        EndpointCase{"https://chat." + R, "wss", false, "scheme must be wss://"},
        EndpointCase{"https:///path", "https", true, "missing host"},
        EndpointCase{"https://user:pw@chat." + R, "https", true, "userinfo not allowed"},
        EndpointCase{"https://[::1]", "https", true, "IPv6 literal not allowed"},
        EndpointCase{"https://a:b:c", "https", true, "IPv6 literal not allowed"},
        EndpointCase{"https://chat." + R + ":443", "https", true, "explicit port not allowed"},
        EndpointCase{"https://chat." + R + ":", "https", true, "explicit port not allowed"},
        EndpointCase{"https://ch%61t." + R, "https", true, "percent-encoded host not allowed"},
        EndpointCase{"https://Chat." + R, "https", true, "host must be lowercase"},
        EndpointCase{"https://1.2.3.4", "https", true, kIpv4},
        EndpointCase{"https://1.2.3.4.", "https", true, kIpv4},
        EndpointCase{"https://2130706433", "https", true, kIpv4},
        EndpointCase{"https://chat." + R + ".0x7f", "https", true, kIpv4},
        EndpointCase{"https://x.0x", "https", true, kIpv4},
        EndpointCase{"https://x.0xg", "https", true, "host x.0xg" + kOutside},
        EndpointCase{"https://chat." + R + ".", "https", true, "trailing-dot host not allowed"},
        EndpointCase{"https://localhost", "https", true, "localhost not allowed"},
        EndpointCase{"https://a.localhost", "https", true, "localhost not allowed"},
        EndpointCase{"https://xlocalhost", "https", true, "host xlocalhost" + kOutside},
        EndpointCase{"https://-a." + R, "https", true, "invalid host label in -a." + R},
        EndpointCase{"https://a-." + R, "https", true, "invalid host label in a-." + R},
        EndpointCase{"https://a_b." + R, "https", true, "invalid host label in a_b." + R},
        EndpointCase{"https://a..b." + R, "https", true, "invalid host label in a..b." + R},
        EndpointCase{"https://xn--p1ai." + R, "https", true, "IDN/punycode labels not allowed"},
        EndpointCase{"https://evil" + R, "https", true, "host evil" + R + kOutside},
        EndpointCase{"https://chat." + R + ".example", "https", true,
                     "host chat." + R + ".example" + kOutside},
        EndpointCase{"https://chat." + R + "/", "https", true,
                     "origin must not contain a path, query or fragment"},
        EndpointCase{"https://chat." + R + "?q", "https", true,
                     "origin must not contain a path, query or fragment"},
        EndpointCase{"wss://ws." + R + "/?x", "wss", false,
                     "query, fragment, and percent-encoding not allowed"},
        EndpointCase{"wss://ws." + R + "#f", "wss", false,
                     "query, fragment, and percent-encoding not allowed"},
        EndpointCase{"wss://ws." + R + "/a%2e", "wss", false,
                     "query, fragment, and percent-encoding not allowed"},
        EndpointCase{"wss://ws." + R + "/a/./b", "wss", false, "dot path segments not allowed"},
        EndpointCase{"wss://ws." + R + "/..", "wss", false, "dot path segments not allowed"}));

TEST(ValidateEndpointLimits, LengthAndHostAndLabelBoundaries) {
  const auto reason = [](const std::string& value) {
    const auto rejection = validate_endpoint("wsUrl", value, "wss", false);
    return rejection ? rejection->reason : std::string();
  };
  // 2048 bytes get past the length rule (and then pass as a long path).
  const std::string prefix = "wss://ws." + R + "/";
  EXPECT_EQ(reason(prefix + std::string(2048 - prefix.size(), 'p')), "");

  // Hosts of 253 and 254 bytes made of 63-byte labels ending in the root domain.
  const auto host_of = [](std::size_t length) {
    // Starts from the root domain and prepends 64-byte pieces (a dot and 63 'a') while the host
    // stays within length.
    std::string host = "." + R;
    while (host.size() + 64 <= length) host.insert(0, "." + std::string(63, 'a'));
    // The loop stops only when one more 64-byte piece would overshoot, so this leading 'b' label
    // is under 64 bytes.
    host.insert(0, std::string(length - host.size(), 'b'));
    return host;
  };
  // Guards the construction itself, so a failure below is about the validator and not about a host
  // of the wrong size.
  ASSERT_EQ(host_of(253).size(), 253u);
  EXPECT_EQ(reason("wss://" + host_of(253)), "");
  // One byte over 253 is refused as "host too long" rather than as a bad label.
  EXPECT_EQ(reason("wss://" + host_of(254)), "host too long");

  EXPECT_EQ(reason("wss://" + std::string(63, 'a') + "." + R), "");
  const std::string long_label = std::string(64, 'a') + "." + R;
  // 63 bytes is the largest label accepted; at 64 the reason quotes the whole host, not just the
  // label.
  EXPECT_EQ(reason("wss://" + long_label), "invalid host label in " + long_label);
}

TEST(ValidateEndpointLimits, RejectionNamesTheFieldGiven) {
  // x.invalid is outside the root domain; only the field name is checked here.
  const auto rejection = validate_endpoint("downloadOrigin", "https://x.invalid", "https", true);
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(rejection->field, "downloadOrigin");
}

// The cases expect the host's last label to be read as a number, after at most one trailing dot is
// dropped: decimal, octal, or 0x hex with possibly no digits. "1.2.3.4.." leaves an empty label
// and "x.0xg" is not hex.
TEST(HostEndsInNumber, FollowsTheUrlStandardReading) {
  for (std::string_view host : {"1.2.3.4", "1.2.3.4.", "0x", "0X1F", "a.0xff", "a.017", "99"}) {
    EXPECT_TRUE(host_ends_in_number(host)) << host;
  }
  for (std::string_view host : {"", ".", "a.", "1.2.3.4..", "x.0xg", "1a", "a.b"}) {
    EXPECT_FALSE(host_ends_in_number(host)) << host;
  }
}

// Only a segment that is exactly "." or ".." counts; ".b", "...", "a.." and empty segments such as
// in "//" do not.
TEST(HasDotSegment, OnlyWholeSegmentsCount) {
  for (std::string_view path : {"/.", "/..", "/a/./b", "/a/../b", ".", "a/.."}) {
    EXPECT_TRUE(has_dot_segment(path)) << path;
  }
  for (std::string_view path : {"", "/", "/a/.b", "/...", "/a..", "//"}) {
    EXPECT_FALSE(has_dot_segment(path)) << path;
  }
}

}  // namespace
}  // namespace lumra::core
