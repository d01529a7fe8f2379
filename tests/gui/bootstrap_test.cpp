// The main road: the real program with its real commands, fetching from a loopback
// bootstrap service signed by a test key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "desktop_harness.h"
#include "lumra/core/deployment.h"
#include "support/bootstrap_service.h"
#include "support/signed_envelope.h"

namespace lumra::testing_support {
namespace {

using namespace std::chrono_literals;

// Points the client at the loopback service, with the signer's public key, a user-agent text, a 12
// s duration, and a cache file under the test's own cache_home, so no test sees another's cache.
services::BootstrapClientSettings settings_for(const BootstrapService& service, const TestSigner& signer,
                                               const TempDir& cache_home) {
  // The loopback service has no certificate.
  return {service.url(), signer.public_key_b64url(), "LumraDesktop/0.1.2", 12s,
          services::bootstrap_cache_path(cache_home.path().c_str()), {.allow_plain_http = true}};
}

std::string current_uri(shell::WebViewWindow& window) {
  // WebKit returns null before any page has committed; that becomes an empty string that matches
  // no expected URI.
  const char* uri = webkit_web_view_get_uri(window.web_view());
  return uri == nullptr ? "" : uri;
}

TEST(Bootstrap, StartPageFetchesVerifiesAndOpensTheVerifiedChatOrigin) {
  // Seeds 3 and 4 give two different keys, which the foreign-envelope checks below rely on.
  const TestSigner signer(3);
  // The service serves a config signed by the same key the settings carry, so verification
  // succeeds.
  BootstrapService service(signed_envelope(signer, valid_client_config().dump()).dump());
  TempDir cache_home;
  const auto settings = settings_for(service, signer, cache_home);
  DesktopHarness desktop(commands::command_table(), settings);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    const std::string chat = "https://chat." + std::string(core::kRootDomain) + "/";
    // The chat URI is built from kRootDomain, so it is reached only after fetch, verify and open
    // have all succeeded. On a timeout, the URI actually reached is printed.
    ASSERT_TRUE(wait_until([&] { return current_uri(main) == chat; })) << current_uri(main);
    // A successful fetch also writes the cache file at the configured path.
    EXPECT_TRUE(std::filesystem::exists(settings.cache_path));
    EXPECT_TRUE(main.is_visible());
  });
}

TEST(Bootstrap, VerifyAndOpenCommandsFromTheStartPage) {
  const TestSigner signer(3);
  BootstrapService service("");
  service.status = 500;  // no cache either: the start page stays, offering a retry
  TempDir cache_home;
  DesktopHarness desktop(commands::command_table(), settings_for(service, signer, cache_home));
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    WebKitWebView* page = main.web_view();
    // Nothing has been verified yet, so opening is refused.
    EXPECT_EQ(invoke_from_page(page, "lumra_open_verified_chat", "{}"),
              R"({"ok":false,"error":"bootstrap not verified yet"})");

    // Json(...).dump() turns each envelope into a quoted string literal, which can be pasted into
    // the JavaScript argument text.
    const std::string own = shell::Json(signed_envelope(signer, valid_client_config().dump()).dump()).dump();
    const std::string foreign =
        shell::Json(signed_envelope(TestSigner(4), valid_client_config().dump()).dump()).dump();
    // With no pin given, the configured key is used; the own envelope verifies and is reported as
    // pinned.
    const std::string verified = invoke_from_page(page, "lumra_verify_bootstrap", "{envelopeJson: " + own + "}");
    EXPECT_TRUE(verified.starts_with(R"({"ok":true,"value":{"config":{"endpoints":)")) << verified;
    EXPECT_NE(verified.find(R"("pinned":true)"), std::string::npos) << verified;
    // An explicit null pin falls back the same way, and the foreign envelope fails against the
    // configured key.
    EXPECT_EQ(invoke_from_page(page, "lumra_verify_bootstrap", "{envelopeJson: " + foreign + ", pinnedPubkeyB64url: null}"),
              R"({"ok":false,"error":"bootstrap publicKey does not match pinned key"})");
    // The pin is trimmed of its leading space and trailing newline before use, so the foreign key
    // verifies against its own pin.
    EXPECT_TRUE(invoke_from_page(page, "lumra_verify_bootstrap",
                                 "{envelopeJson: " + foreign + ", pinnedPubkeyB64url: ' " +
                                     TestSigner(4).public_key_b64url() + "\\n'}")
                    .starts_with(R"({"ok":true,)"));
    // A pin of only spaces trims to empty and is refused, rather than falling back to the
    // configured key.
    EXPECT_EQ(invoke_from_page(page, "lumra_verify_bootstrap", "{envelopeJson: " + own + ", pinnedPubkeyB64url: '  '}"),
              R"({"ok":false,"error":"invalid pinned public key: empty string is not allowed"})");
    // Verifying changes no state: the chat is still not open.
    EXPECT_EQ(invoke_from_page(page, "lumra_open_verified_chat", "{}"),
              R"({"ok":false,"error":"bootstrap not verified yet"})");
    // The fetch error carries the service's status code with its reason phrase.
    EXPECT_EQ(invoke_from_page(page, "lumra_fetch_bootstrap", "{}"),
              R"({"ok":false,"error":"bootstrap HTTP 500 Internal Server Error"})");
  });
}

}  // namespace
}  // namespace lumra::testing_support
