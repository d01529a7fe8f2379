// The base URL rule, the proxy argument and the client of one transfer.
#include "services/transfer/transfer_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumra::services {
namespace {

constexpr std::string_view kBuiltIn = "https://chat.built-in.test";

void hold_origin(VerifiedBootstrapState& state, const std::optional<std::string>& chat_origin) {
  if (!chat_origin) return;
  core::VerifiedBootstrap verified;
  verified.config.endpoints.chatOrigin = *chat_origin;
  state.replace(std::move(verified));
}

TEST(ResolveBaseUrl, ArgumentThenVerifiedOriginThenBuiltIn) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> verified_origin;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::string(kBuiltIn)},
      {std::nullopt, "https://chat.verified.test", "https://chat.verified.test"},
      {"http://127.0.0.1:9", "https://chat.verified.test", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9", std::nullopt, "http://127.0.0.1:9"},
      // An empty argument is still the argument: the transfer then fails at its first request.
      {"", "https://chat.verified.test", ""},
      {"https://x.test//", std::nullopt, "https://x.test//"},  // trimmed by the client, not here
  };
  for (const Case& c : cases) {
    VerifiedBootstrapState state;
    hold_origin(state, c.verified_origin);
    EXPECT_EQ(resolve_base_url(c.argument, state, kBuiltIn), c.expected)
        << c.argument.value_or("(none)") << " / " << c.verified_origin.value_or("(none)");
  }
}

TEST(ProxyUrl, SchemeLessTextIsHttpAndSocksGetsItsPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"localhost:3128", "http://localhost:3128/"},
      {"proxy.test", "http://proxy.test/"},
      {"[::1]:8080", "http://[::1]:8080/"},
      {"user:secret@proxy.test:8080", "http://user:secret@proxy.test:8080/"},
      {"socks5h://proxy.test", "socks5h://proxy.test:1080/"},
      {"socks5://proxy.test", "socks5://proxy.test:1080/"},
      {"socks4://proxy.test", "socks4://proxy.test:1080/"},
      {"SOCKS4A://proxy.test", "socks4a://proxy.test:1080/"},
      {"socks5://127.0.0.1:9050", "socks5://127.0.0.1:9050/"},
      // Other schemes keep whatever default libcurl gives them.
      {"http://proxy.test", "http://proxy.test/"},
      {"https://proxy.test:8443", "https://proxy.test:8443/"},
  };
  for (const auto& [text, expected] : cases) {
    auto url = proxy_url(text);
    ASSERT_TRUE(url.has_value()) << text << ": " << url.error();
    EXPECT_EQ(*url, expected) << text;
  }
}

TEST(ProxyUrl, TextThatIsNoProxyIsRefusedWithTheFirstParseFault) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Empty means no proxy to nobody: it is an error, never "no proxy".
      {"", "invalid proxy: Bad scheme"},
      {"   ", "invalid proxy: Bad scheme"},
      {"http://", "invalid proxy: No host part in the URL"},
      {"socks5h://", "invalid proxy: No host part in the URL"},
      // Addresses that name no host are no proxy, though libcurl parses them.
      {"file:///tmp/x", "invalid proxy: No host part in the URL"},
      {"unix:/run/proxy.sock", "invalid proxy: No host part in the URL"},
      {"http://exa mple.test", "invalid proxy: Bad hostname"},
      {"http://proxy.test:99999",
       "invalid proxy: Port number was not a decimal number between 0 and 65535"},
  };
  for (const auto& [text, expected] : cases) {
    auto url = proxy_url(text);
    ASSERT_FALSE(url.has_value()) << text << " gave " << *url;
    EXPECT_EQ(url.error(), expected) << text;
  }
}

TEST(BuildTransferClient, TrimsEveryTrailingSlashAndReportsABadProxy) {
  const std::pair<std::string, std::string> bases[] = {
      {"https://chat.test", "https://chat.test"},
      {"https://chat.test/", "https://chat.test"},
      {"https://chat.test//", "https://chat.test"},
      {"https://chat.test/box/", "https://chat.test/box"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [base, trimmed] : bases) {
    auto transfer = build_transfer_client(base, std::nullopt);
    ASSERT_TRUE(transfer.has_value()) << base;
    EXPECT_EQ(transfer->base_url, trimmed) << base;
  }

  auto refused = build_transfer_client("https://chat.test", std::string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "network error: invalid proxy: Bad scheme");
  ASSERT_TRUE(
      build_transfer_client("https://chat.test", std::string("socks5h://127.0.0.1")).has_value());
}

}  // namespace
}  // namespace lumra::services
