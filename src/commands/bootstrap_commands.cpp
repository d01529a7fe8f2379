/*
 * Implements the page commands for the signed bootstrap. They fetch it through the application's
 * BootstrapClient, verify an envelope that a page supplies, and navigate the main window to the
 * verified chat origin. Fetch and open read the VerifiedBootstrapState the application holds.
 * Verify reads only the client's pinned key, or a key the page gives.
 */
#include "commands/bootstrap_commands.h"

#include <glib.h>

#include <memory>

#include "lumra/core/bootstrap/verify.h"
#include "lumra/core/text/utf8.h"
#include "lumra/manifest/deployment.h"
#include "services/bootstrap/bootstrap_client.h"
#include "shell/application.h"
#include "shell/window.h"

namespace lumra::commands {
namespace {

// The origin with its trailing slashes replaced by exactly one.
std::string origin_with_one_slash(std::string origin) {
  while (origin.ends_with('/')) origin.pop_back();
  // An origin ending in two slashes keeps one, one ending in none gains one, and an empty origin
  // becomes just "/".
  return origin + "/";
}

// An absolute URL, or the parser's description of why it is none.
Result<void, std::string> parse_absolute_url(const std::string& text) {
  GError* error = nullptr;
  // g_uri_parse accepts only absolute URIs, so a bare path such as "/" fails here.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    // GLib sets the error whenever it returns null, and its message is copied before the error is
    // freed.
    std::string message = error->message;
    g_error_free(error);
    return unexpected(std::move(message));
  }
  g_uri_unref(uri);
  return {};
}

}  // namespace

Result<shell::Json, std::string> fetch_bootstrap_command(const shell::Invocation& invocation) {
  shell::Application& app = *invocation.app();
  const auto client = app.state<services::BootstrapClient>();
  const auto state = app.state<services::VerifiedBootstrapState>();
  auto fetched = client->fetch(*state);
  if (!fetched) return unexpected(std::move(fetched.error()));
  return services::bootstrap_fetch_result_json(*fetched, manifest::kVersion, client->pinned_key());
}

Result<shell::Json, std::string> verify_bootstrap_command(const shell::Invocation& invocation) {
  auto envelope = invocation.take_string("envelopeJson");
  if (!envelope) return unexpected(std::move(envelope.error()));
  auto page_key = invocation.take_optional_string("pinnedPubkeyB64url");
  if (!page_key) return unexpected(std::move(page_key.error()));

  const auto client = invocation.app()->state<services::BootstrapClient>();
  std::string pinned_key = client->pinned_key();
  // With no key given, the client's key is kept; a given key replaces it only when it holds more
  // than white space.
  if (*page_key) {
    if (core::trim_white_space(**page_key).empty()) {
      return unexpected(std::string("invalid pinned public key: empty string is not allowed"));
    }
    pinned_key = **page_key;
  }
  auto verified = core::verify_bootstrap_envelope(*envelope, pinned_key);
  if (!verified) return unexpected(verified.error().message());
  return core::verified_bootstrap_json(*verified);
}

Result<shell::Json, std::string> open_verified_chat_command(const shell::Invocation& invocation) {
  shell::Application& app = *invocation.app();
  const std::optional<std::string> origin = app.state<services::VerifiedBootstrapState>()->chat_origin();
  if (!origin) return unexpected(std::string("bootstrap not verified yet"));

  const std::string url = origin_with_one_slash(*origin);
  if (auto parsed = parse_absolute_url(url); !parsed) return unexpected("invalid url: " + parsed.error());
  // The URL is checked before the window lookup, so a bad origin fails with no window touched.
  shell::WebViewWindow* main = app.window("main");
  if (main == nullptr) return unexpected(std::string("main window not found"));
  main->navigate(url);
  main->show();
  main->focus();
  // Null resolves the call with no value.
  return nullptr;
}

}  // namespace lumra::commands
