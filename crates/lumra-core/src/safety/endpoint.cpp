/*
 * Validates a configured endpoint string and, on the first failing rule, returns an
 * EndpointRejection that pairs the field name with the reason. endpoint_fault checks the whole
 * value first, then the scheme prefix, then the authority, then the host, and last the part after
 * the host, so a value that breaks several rules gets the first one's message. A host passes only
 * as a lower-case LDH name with no port, userinfo or IP literal, equal to or under kRootDomain.
 */
#include "lumra/core/safety/endpoint.h"

#include <algorithm>

#include "lumra/core/deployment.h"
#include "lumra/core/text/split.h"
#include "lumra/core/text/utf8.h"

namespace lumra::core {
namespace {

constexpr std::size_t kMaxEndpointBytes = 2048;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool has_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// nullopt when the label is a valid lower-case LDH label that is not an IDN label.
std::optional<std::string> label_fault(std::string_view label, std::string_view host) {
  // Labels must have 1 to 63 bytes of a-z, 0-9 or '-', and must not begin or end with '-'; for
  // example "-api" fails.
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-' ||
      !std::all_of(label.begin(), label.end(), [](char c) { return is_lower_alnum(c) || c == '-'; })) {
    return "invalid host label in " + std::string(host);
  }
  if (label.size() >= 4 && label.starts_with("xn--")) return "IDN/punycode labels not allowed";
  return std::nullopt;
}

std::optional<std::string> host_labels_fault(std::string_view host) {
  // An empty piece, as in "a..b", fails the label rules.
  for (const std::string_view label : split(host, '.')) {
    if (auto fault = label_fault(label, host)) return fault;
  }
  return std::nullopt;
}

// Requires a dot just before the root, so with a root of "example.org", "api.example.org" passes
// and "badexample.org" fails.
bool is_under_root_domain(std::string_view host) {
  return host == kRootDomain ||
         (host.size() > kRootDomain.size() && host.ends_with(kRootDomain) &&
          host[host.size() - kRootDomain.size() - 1] == '.');
}

// The rules that the authority must pass before it is read as a host name.
std::optional<std::string> authority_fault(std::string_view authority) {
  if (authority.empty()) return "missing host";
  if (has_any(authority, "@")) return "userinfo not allowed";
  if (has_any(authority, "[]")) return "IPv6 literal not allowed";
  // One colon reads as a port, as in "a:80", and two or more as an IPv6 address.
  if (const auto colons = std::count(authority.begin(), authority.end(), ':'); colons > 0) {
    return colons >= 2 ? "IPv6 literal not allowed" : "explicit port not allowed";
  }
  if (has_any(authority, "%")) return "percent-encoded host not allowed";
  // Upper case is rejected rather than folded, so the value is compared as written.
  if (std::any_of(authority.begin(), authority.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return "host must be lowercase";
  }
  return std::nullopt;
}

std::optional<std::string> host_fault(std::string_view host) {
  if (host_ends_in_number(host)) return "IPv4 literal (incl. decimal/octal/hex forms) not allowed";
  if (host.ends_with('.')) return "trailing-dot host not allowed";
  if (host == "localhost" || (host.size() > 9 && host.ends_with(".localhost"))) {
    return "localhost not allowed";
  }
  // 253 bytes is the longest host name DNS allows.
  if (host.size() > kMaxHostBytes) return "host too long";
  if (auto fault = host_labels_fault(host)) return fault;
  if (!is_under_root_domain(host)) {
    const std::string root(kRootDomain);
    return "host " + std::string(host) + " is outside " + root + " / *." + root;
  }
  return std::nullopt;
}

// An origin may have nothing after the host, not even "/". Any other endpoint keeps a path with no
// '?', '#' or '%' and no "." or ".." segment.
std::optional<std::string> rest_fault(std::string_view rest, bool is_origin) {
  if (is_origin) {
    if (!rest.empty()) return "origin must not contain a path, query or fragment";
    return std::nullopt;
  }
  if (has_any(rest, "?#%")) return "query, fragment, and percent-encoding not allowed";
  if (has_dot_segment(rest)) return "dot path segments not allowed";
  return std::nullopt;
}

std::optional<std::string> endpoint_fault(std::string_view value, std::string_view scheme,
                                          bool is_origin) {
  if (value.empty() || value.size() > kMaxEndpointBytes) return "empty or too long";
  // Only 0x21 to 0x7E pass, which rules out spaces, tabs, control bytes and every non-ASCII byte.
  if (std::any_of(value.begin(), value.end(), [](char c) { return c < 0x21 || c > 0x7E; })) {
    return "non-ASCII, whitespace or control characters";
  }
  if (has_any(value, "\\")) return "backslash not allowed";
  const std::string prefix = std::string(scheme) + "://";
  if (!value.starts_with(prefix)) return "scheme must be " + prefix;

  const std::string_view after_scheme = value.substr(prefix.size());
  const std::size_t authority_end = std::min(after_scheme.find_first_of("/?#"), after_scheme.size());
  const std::string_view host = after_scheme.substr(0, authority_end);
  if (auto fault = authority_fault(host)) return fault;
  if (auto fault = host_fault(host)) return fault;
  return rest_fault(after_scheme.substr(authority_end), is_origin);
}

}  // namespace

EndpointRejection endpoint_rejection(std::string_view field, std::string_view reason) {
  return EndpointRejection{std::string(field), std::string(reason)};
}

std::optional<EndpointRejection> validate_endpoint(std::string_view field, std::string_view value,
                                                   std::string_view scheme, bool is_origin) {
  if (auto fault = endpoint_fault(value, scheme, is_origin)) return endpoint_rejection(field, *fault);
  return std::nullopt;
}

bool host_ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (label.empty()) return false;
  const std::string lowered = to_ascii_lowercase(label);
  if (lowered.starts_with("0x")) {
    return std::all_of(lowered.begin() + 2, lowered.end(), is_hex_digit);
  }
  return std::all_of(lowered.begin(), lowered.end(), is_digit);
}

// For example "/a/../b" is true, and "/a..b" is false.
bool has_dot_segment(std::string_view path) {
  const auto segments = split(path, '/');
  return std::any_of(segments.begin(), segments.end(),
                     [](std::string_view segment) { return segment == "." || segment == ".."; });
}

}  // namespace lumra::core
