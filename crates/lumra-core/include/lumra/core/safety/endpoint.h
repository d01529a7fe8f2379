#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumra::core {

// The first rule a configured endpoint breaks.
struct EndpointRejection {
  std::string field;   // "chatOrigin", "wsUrl" or "downloadOrigin"
  std::string reason;  // the rule's fixed text, or one naming the host

  bool operator==(const EndpointRejection&) const = default;
};

[[nodiscard]] EndpointRejection endpoint_rejection(std::string_view field, std::string_view reason);

// A strict textual check, not a URL parser: it accepts only the narrow form
// `scheme://host[path]` with a lower-case DNS host under the root domain, and refuses
// everything a parser would normalise (case, percent-encoding, IP literals, ports,
// user information, dot segments). `is_origin` forbids anything after the host.
// The root domain is the compiled-in kRootDomain.
[[nodiscard]] std::optional<EndpointRejection> validate_endpoint(std::string_view field,
                                                                 std::string_view value,
                                                                 std::string_view scheme,
                                                                 bool is_origin);

// True when the host's last label is a number as the WHATWG URL standard reads it
// (decimal, or "0x" plus hex digits), so that a URL parser would take it as IPv4.
[[nodiscard]] bool host_ends_in_number(std::string_view host);

// True when a '/'-separated segment of `path` is "." or "..".
[[nodiscard]] bool has_dot_segment(std::string_view path);

}  // namespace lumra::core
