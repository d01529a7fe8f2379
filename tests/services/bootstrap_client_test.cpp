/*
 * Tests BootstrapClient::fetch. It downloads a signed configuration envelope, verifies it against
 * a pinned public key, fills a VerifiedBootstrapState and saves the envelope to a cache file under
 * the home folder. When the service is unreachable or answers with an error status, a cached
 * envelope that still verifies stands in. A live answer that fails verification, or a read that
 * stalls after the head, is an error with no fallback, and a cached issue time refuses older live
 * envelopes. Loopback services, a throwaway CA and a CONNECT proxy stand in for the network.
 */
#include "services/bootstrap/bootstrap_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "services/fs/atomic_file.h"
#include "support/bootstrap_service.h"
#include "support/connect_proxy.h"
#include "support/failing_folder_sync.h"
#include "support/loopback_server.h"
#include "support/scoped_environment.h"
#include "support/signed_envelope.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BootstrapService;
using testing_support::ConnectProxy;
using testing_support::LoopbackServer;
using testing_support::ScopedEnvironmentVariable;
using testing_support::TestCa;
using testing_support::TestSigner;

// The path that the redirecting https server in the https tests answers on.
constexpr std::string_view kBootstrapPath = "/api/client/v1/bootstrap";

// A valid configuration with the given issue time (none: the key is left out) and chat host.
std::string valid_config_json(std::optional<std::uint64_t> issued_at = std::nullopt,
                              const std::string& chat_host = "chat") {
  // Starts from the shared valid config. Features are given out of key order so that the JSON test
  // can see them come out sorted.
  nlohmann::ordered_json config = testing_support::valid_client_config();
  config["endpoints"]["chatOrigin"] = "https://" + chat_host + "." + std::string(core::kRootDomain);
  config["features"] = {{"zeta", true}, {"alpha", false}};
  // issuedAt is erased first so that calling without an issue time yields a config with no such
  // key, which the rollback test relies on.
  config.erase("issuedAt");
  if (issued_at) config["issuedAt"] = *issued_at;
  return config.dump();
}

// Signs the config text with the given signer and returns the whole envelope as JSON text, the
// form that is both served and cached.
std::string envelope_of(const TestSigner& signer, const std::string& config_json) {
  return testing_support::signed_envelope(signer, config_json).dump();
}

// The error text, or which source answered when the fetch unexpectedly succeeded.
std::string error_of(const Result<BootstrapFetchResult, std::string>& result) {
  if (!result) return result.error();
  return result->source == BootstrapSource::Live ? "<live answer>" : "<cached answer>";
}

// Each test gets a fresh home folder and the cache path derived from it, so no cache leaks from
// one test into another.
class BootstrapClientTest : public testing::Test {
 protected:
  // Signer seeded 7. Its public key is the pinned key of every client here, so envelopes from
  // TestSigner(9) fail the pin check.
  TestSigner signer{7};
  testing_support::TempDir home;
  // Declared after home because members initialize in declaration order and this one reads home's
  // path.
  fs::path cache = bootstrap_cache_path(home.path().c_str());
  // Shared by all fetches within a test; the failing fetches checked here leave it without a
  // snapshot.
  VerifiedBootstrapState state;

  [[nodiscard]] BootstrapClientSettings settings_for(const std::string& url,
                                                     std::chrono::milliseconds timeout = 5s) const {
    // The trust settings stay at their defaults; the https test uses this directly to show that
    // plain http is then refused.
    return {url, signer.public_key_b64url(), "LumraDesktop/0.1.2", timeout, cache, {}};
  }

  // For the plain loopback services, which have no certificate.
  BootstrapClient client_for(const std::string& url, std::chrono::milliseconds timeout = 5s) {
    BootstrapClientSettings settings = settings_for(url, timeout);
    // Without this the plain loopback address is refused outright.
    settings.trust.allow_plain_http = true;
    return BootstrapClient(std::move(settings));
  }

  // Makes the cache folder first, since an atomic write into a missing folder fails.
  void put_cache(const std::string& envelope) {
    fs::create_directories(cache.parent_path());
    ASSERT_TRUE(write_file_atomically(cache, envelope).has_value());
  }

  [[nodiscard]] std::string cached_text() const {
    return read_whole_file(cache).value_or("<none>");
  }
};

TEST_F(BootstrapClientTest, LiveSuccessWritesTheCacheAndFillsTheState) {
  BootstrapService service;
  service.body = envelope_of(signer, valid_config_json(100));
  auto result = client_for(service.url()).fetch(state);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->source, BootstrapSource::Live);
  // The cache holds the live body byte for byte.
  EXPECT_EQ(cached_text(), service.body);
  EXPECT_EQ(state.chat_origin(), "https://chat." + std::string(core::kRootDomain));
  EXPECT_TRUE(result->verified.pinned);
}

// An unreachable origin and a 503 both fall back to the cache, and the fallback does not rewrite
// the cache file.
TEST_F(BootstrapClientTest, FallsBackToAVerifyingCacheOnlyWhenUnreachableOrErrorStatus) {
  const std::string cached = envelope_of(signer, valid_config_json(100, "cached"));
  put_cache(cached);

  auto unreachable =
      client_for(testing_support::unreachable_origin() + "/api/client/v1/bootstrap").fetch(state);
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error();
  EXPECT_EQ(unreachable->source, BootstrapSource::Cache);
  // The host "cached" shows that the state came from the cached envelope and not from the live
  // service.
  EXPECT_EQ(state.chat_origin(), "https://cached." + std::string(core::kRootDomain));

  BootstrapService service;
  service.status = 503;
  auto unavailable = client_for(service.url()).fetch(state);
  ASSERT_TRUE(unavailable.has_value()) << unavailable.error();
  EXPECT_EQ(unavailable->source, BootstrapSource::Cache);
  EXPECT_EQ(cached_text(), cached);
}

// Without a cache the error carries the status code and its reason phrase, such as "404 Not
// Found", and no cache file is created.
TEST_F(BootstrapClientTest, ErrorsWithoutACache) {
  auto unreachable = client_for(testing_support::unreachable_origin() + "/x").fetch(state);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with("bootstrap network error: ")) << unreachable.error();

  BootstrapService service;
  service.status = 500;
  EXPECT_EQ(client_for(service.url()).fetch(state).error(),
            "bootstrap HTTP 500 Internal Server Error");
  service.status = 404;
  EXPECT_EQ(client_for(service.url()).fetch(state).error(), "bootstrap HTTP 404 Not Found");
  EXPECT_FALSE(state.snapshot().has_value());
  EXPECT_FALSE(fs::exists(cache));
}

// A cache that fails the pin counts as absent, so the caller sees the live 503 error.
TEST_F(BootstrapClientTest, ACacheSignedByAnotherKeyCountsAsNone) {
  put_cache(envelope_of(TestSigner(9), valid_config_json(100)));
  BootstrapService service;
  service.status = 503;
  EXPECT_EQ(client_for(service.url()).fetch(state).error(),
            "bootstrap HTTP 503 Service Unavailable");
}

// A live envelope that fails verification ends the fetch. The valid cache is neither used nor
// overwritten, and the state stays empty.
TEST_F(BootstrapClientTest, TamperedLiveEnvelopeIsRejectedAndTheCacheIsNotUsed) {
  const std::string cached = envelope_of(signer, valid_config_json(100));
  put_cache(cached);
  BootstrapService service;
  service.body = envelope_of(TestSigner(9), valid_config_json(200));
  EXPECT_EQ(client_for(service.url()).fetch(state).error(),
            "SECURITY REJECTED: bootstrap publicKey does not match pinned key");

  std::string tampered = envelope_of(signer, valid_config_json(200));
  tampered.replace(tampered.find("https://chat."), 13, "https://evil.");
  service.body = tampered;
  EXPECT_EQ(client_for(service.url()).fetch(state).error(),
            "SECURITY REJECTED: Ed25519 signature verification failed");

  service.body = "";
  EXPECT_TRUE(client_for(service.url())
                  .fetch(state)
                  .error()
                  .starts_with("SECURITY REJECTED: malformed bootstrap envelope: "));
  EXPECT_EQ(cached_text(), cached);
  EXPECT_FALSE(state.snapshot().has_value());
}

// Rollback compares the live issuedAt with the cached one: 100 against a cached 200 is refused,
// while an equal 200 is taken and cached.
TEST_F(BootstrapClientTest, RollbackGuardAgainstTheCachedIssueTime) {
  put_cache(envelope_of(signer, valid_config_json(200)));
  BootstrapService service;
  service.body = envelope_of(signer, valid_config_json(100));
  EXPECT_EQ(client_for(service.url()).fetch(state).error(),
            "SECURITY REJECTED: bootstrap rollback detected (issuedAt 100 < 200)");

  service.body = envelope_of(signer, valid_config_json(200));
  ASSERT_TRUE(client_for(service.url()).fetch(state).has_value());

  // Without an issue time the live envelope is taken and the cache loses its reference.
  service.body = envelope_of(signer, valid_config_json());
  ASSERT_TRUE(client_for(service.url()).fetch(state).has_value());
  // With the cache now holding an envelope that has no issuedAt, even issue time 1 passes.
  service.body = envelope_of(signer, valid_config_json(1));
  auto older = client_for(service.url()).fetch(state);
  ASSERT_TRUE(older.has_value()) << older.error();
  EXPECT_EQ(older->verified.config.issuedAt, 1u);
}

// The 8 MiB body is refused after one byte past the 65536-byte limit, which is where the reported
// count of 65537 comes from.
TEST_F(BootstrapClientTest, OversizedBodyIsRefusedWithoutHoldingItWhole) {
  BootstrapService service;
  service.body = std::string(8 * 1024 * 1024, ' ');
  EXPECT_EQ(client_for(service.url()).fetch(state).error(),
            "SECURITY REJECTED: bootstrap envelope too large (65537 bytes)");
}

// The head and one byte arrive, then the body stalls for 1.5 s against a 300 ms timeout. A read
// error after the head is returned as is, even though a verifying cache exists.
TEST_F(BootstrapClientTest, StallAfterTheHeadIsAReadErrorWithoutFallBack) {
  put_cache(envelope_of(signer, valid_config_json(100)));
  LoopbackServer server;
  server.http.Get("/api/client/v1/bootstrap", [](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      sink.write("{", 1);
      std::this_thread::sleep_for(1500ms);
      sink.done();
      return true;
    });
  });
  server.start();
  auto result = client_for(server.origin() + "/api/client/v1/bootstrap", 300ms).fetch(state);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("read error: ")) << result.error();
  EXPECT_FALSE(state.snapshot().has_value());
}

// The extra field sits outside the signed config text, so the signature still verifies. The cache
// stores the decoded body, with the bad byte replaced.
TEST_F(BootstrapClientTest, InvalidUtf8OutsideTheSignedTextIsReplacedAndCachedDecoded) {
  BootstrapService service;
  const std::string envelope = envelope_of(signer, valid_config_json(5));
  service.body = envelope.substr(0, envelope.size() - 1) + ",\"note\":\"\xFF\"}";
  auto result = client_for(service.url()).fetch(state);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(cached_text(), envelope.substr(0, envelope.size() - 1) + ",\"note\":\"\xEF\xBF\xBD\"}");
}

TEST_F(BootstrapClientTest, CacheFolderThatCannotBeCreatedStillAnswersLive) {
  // A file where the cache folder should be makes the folder impossible to create.
  fs::create_directories(home.path() / ".local");
  // With ".local/share" a regular file, saving the cache fails, yet fetch still answers live and
  // fills the state.
  ASSERT_TRUE(write_file_atomically(home.path() / ".local" / "share", "in the way").has_value());
  BootstrapService service;
  service.body = envelope_of(signer, valid_config_json(5));
  auto result = client_for(service.url()).fetch(state);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->source, BootstrapSource::Live);
  EXPECT_TRUE(state.snapshot().has_value());
}

TEST_F(BootstrapClientTest, ACacheWhoseFolderCannotBeSyncedIsToldAndTheFetchStillAnswersLive) {
  fs::create_directories(cache.parent_path());
  const testing_support::FailingFolderSync failing(cache.parent_path());
  BootstrapService service;
  service.body = envelope_of(signer, valid_config_json(5));
  // Captures stderr to check the single warning line printed when saving the cache fails.
  testing::internal::CaptureStderr();
  auto result = client_for(service.url()).fetch(state);
  const std::string told = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->source, BootstrapSource::Live);
  EXPECT_EQ(
      told,
      "[lumra-bootstrap] could not save the bootstrap cache: Input/output error (os error 5)\n");
}

// The fetch runs on its own thread so that a fetch stuck on the cache file fails the test
// instead of hanging it; a writer that opens and closes the FIFO then sets the reader free.
TEST_F(BootstrapClientTest, AFifoAtTheCachePathDoesNotStallTheFetch) {
  fs::create_directories(cache.parent_path());
  // A plain blocking open of a FIFO for reading waits until a writer appears, which is what the
  // fetch must avoid.
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  BootstrapService service;
  service.status = 503;
  auto fetch =
      std::async(std::launch::async, [&] { return client_for(service.url()).fetch(state); });
  // prompt records whether the fetch ended by itself within 3 s. The loop below only frees a
  // reader that is stuck, so that a failing test still ends.
  const bool prompt = fetch.wait_for(3s) == std::future_status::ready;
  while (fetch.wait_for(100ms) != std::future_status::ready) {
    const int writer = ::open(cache.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  const auto result = fetch.get();
  EXPECT_TRUE(prompt) << "the fetch waited for a writer on the FIFO";
  EXPECT_EQ(error_of(result), "bootstrap HTTP 503 Service Unavailable");
  // The FIFO is left in place: the cache is not replaced when the live answer is an error status.
  EXPECT_TRUE(fs::is_fifo(cache));
}

TEST_F(BootstrapClientTest, ASymlinkAtTheCachePathIsNotFollowed) {
  const fs::path elsewhere = home.path() / "planted.json";
  ASSERT_TRUE(
      write_file_atomically(elsewhere, envelope_of(signer, valid_config_json(100))).has_value());
  fs::create_directories(cache.parent_path());
  // The symlink points at a valid envelope. Because it is not followed, no cache verifies and the
  // 503 error stands.
  fs::create_symlink(elsewhere, cache);
  BootstrapService service;
  service.status = 503;
  EXPECT_EQ(error_of(client_for(service.url()).fetch(state)),
            "bootstrap HTTP 503 Service Unavailable");
  EXPECT_FALSE(state.snapshot().has_value());
}

// A cache file of exactly the envelope limit still counts; one byte more is refused, also
// when only white space after the envelope makes it too long.
TEST_F(BootstrapClientTest, CacheSizeLimitIsTheEnvelopeLimit) {
  const std::string envelope = envelope_of(signer, valid_config_json(100));
  BootstrapService service;
  service.status = 503;
  for (const std::size_t size :
       {core::kMaxBootstrapEnvelopeBytes, core::kMaxBootstrapEnvelopeBytes + 1}) {
    SCOPED_TRACE(size);
    // Pads the envelope with trailing spaces up to the exact size; at the limit plus one the cache
    // counts as absent.
    put_cache(envelope + std::string(size - envelope.size(), ' '));
    auto result = client_for(service.url()).fetch(state);
    if (size <= core::kMaxBootstrapEnvelopeBytes) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->source, BootstrapSource::Cache);
    } else {
      EXPECT_EQ(error_of(result), "bootstrap HTTP 503 Service Unavailable");
    }
  }
}

// Peak resident size of this process, which getrusage reports in kilobytes on Linux; it can only
// grow.
long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(BootstrapClientTest, AHugeCacheFileIsNotReadWhole) {
  put_cache("");
  fs::resize_file(cache, 256 << 20);  // sparse: no disk space, but 256 MiB to read
  // What is read is enough for verification to call the file too large.
  auto head = read_regular_file(cache, core::kMaxBootstrapEnvelopeBytes + 1);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(core::verify_bootstrap_envelope(*head, signer.public_key_b64url()).error().message(),
            "bootstrap envelope too large (65537 bytes)");

  BootstrapService service;
  service.status = 503;
  const long peak_before = peak_resident_kib();
  EXPECT_EQ(error_of(client_for(service.url()).fetch(state)),
            "bootstrap HTTP 503 Service Unavailable");
  // Reading the 256 MiB file whole would raise the peak by far more than the 64 MiB allowed here.
  EXPECT_LT(peak_resident_kib() - peak_before, 64 * 1024) << "the cache file was read whole";
}

// The service over https with a certificate from a throwaway CA that the client trusts.
class BootstrapClientHttpsTest : public BootstrapClientTest {
 protected:
  TestCa ca;
  // PEM of the throwaway CA, given to the https clients as their trusted roots.
  std::string ca_pem = ca.pem();

  BootstrapClient https_client_for(const std::string& url) {
    BootstrapClientSettings settings = settings_for(url);
    settings.trust.roots_pem = ca_pem;
    return BootstrapClient(std::move(settings));
  }
};

// Plain http is refused under the default trust, and an https-to-http redirect is not followed,
// since the plain service sees no request. Such a refusal falls back to the cache like any other
// send failure.
TEST_F(BootstrapClientHttpsTest, TheServiceIsReachedOverHttpsOnly) {
  BootstrapService plain(envelope_of(signer, valid_config_json(5)));
  auto direct = BootstrapClient(settings_for(plain.url())).fetch(state);
  EXPECT_TRUE(error_of(direct).starts_with("bootstrap network error: ")) << error_of(direct);

  LoopbackServer redirecting(ca.issue_for_loopback());
  redirecting.http.Get(std::string(kBootstrapPath),
                       [&](const httplib::Request&, httplib::Response& response) {
                         response.set_redirect(plain.url());
                       });
  redirecting.start();
  const std::string url = redirecting.origin() + std::string(kBootstrapPath);
  auto redirected = https_client_for(url).fetch(state);
  EXPECT_TRUE(error_of(redirected).starts_with("bootstrap network error: "))
      << error_of(redirected);
  EXPECT_EQ(plain.requests, 0);

  // Refused like any other send failure: a verifying cache stands in.
  put_cache(envelope_of(signer, valid_config_json(4)));
  auto from_cache = https_client_for(url).fetch(state);
  ASSERT_TRUE(from_cache.has_value()) << from_cache.error();
  EXPECT_EQ(from_cache->source, BootstrapSource::Cache);

  BootstrapService secure(ca.issue_for_loopback(), envelope_of(signer, valid_config_json(5)));
  auto live = https_client_for(secure.url()).fetch(state);
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_EQ(live->source, BootstrapSource::Live);
}

TEST_F(BootstrapClientHttpsTest, BehindAConnectProxyFailuresAreNetworkErrors) {
  BootstrapService service(ca.issue_for_loopback(), envelope_of(signer, valid_config_json(5)));
  // Both spellings of no_proxy are cleared so that a host setting cannot route loopback traffic
  // around the proxy.
  const ScopedEnvironmentVariable no_proxy("no_proxy", std::nullopt);
  const ScopedEnvironmentVariable no_proxy_upper("NO_PROXY", std::nullopt);
  {
    ConnectProxy proxy(ConnectProxy::Mode::Tunnel);
    const ScopedEnvironmentVariable https_proxy("https_proxy", proxy.url());
    service.status = 503;
    EXPECT_EQ(error_of(https_client_for(service.url()).fetch(state)),
              "bootstrap HTTP 503 Service Unavailable");
    service.status = 200;
    auto live = https_client_for(service.url()).fetch(state);
    ASSERT_TRUE(live.has_value()) << live.error();
    EXPECT_EQ(live->source, BootstrapSource::Live);
    EXPECT_EQ(service.requests, 2);
    // Each fetch opened its own CONNECT tunnel.
    EXPECT_EQ(proxy.connect_lines().size(), 2u);
  }
  // Removed so that the failing proxy modes have no cache to fall back to.
  fs::remove(cache);
  for (const auto mode : {ConnectProxy::Mode::Refuse, ConnectProxy::Mode::AgreeThenHangUp}) {
    ConnectProxy proxy(mode);
    const ScopedEnvironmentVariable https_proxy("https_proxy", proxy.url());
    auto failed = https_client_for(service.url()).fetch(state);
    EXPECT_TRUE(error_of(failed).starts_with("bootstrap network error: ")) << error_of(failed);
  }
  // Neither failing mode let a request reach the service.
  EXPECT_EQ(service.requests, 2);
}

// A home with or without a trailing slash gives the same path, and an empty one gives a relative
// path. A null home, or one with a byte that is not valid UTF-8, falls back to ".".
TEST(BootstrapCachePath, FollowsHome) {
  EXPECT_EQ(bootstrap_cache_path("/home/u"),
            "/home/u/.local/share/lumra-chat/bootstrap-envelope.json");
  EXPECT_EQ(bootstrap_cache_path("/home/u/"),
            "/home/u/.local/share/lumra-chat/bootstrap-envelope.json");
  EXPECT_EQ(bootstrap_cache_path(""), ".local/share/lumra-chat/bootstrap-envelope.json");
  EXPECT_EQ(bootstrap_cache_path(nullptr), "./.local/share/lumra-chat/bootstrap-envelope.json");
  EXPECT_EQ(bootstrap_cache_path("/h\xFF"), "./.local/share/lumra-chat/bootstrap-envelope.json");
}

// The top-level keys keep the order source, appVersion, pinnedPubkey, verified, while the features
// inside the config come out sorted by key.
TEST(BootstrapFetchResultJson, KeysInOrderWithTheVerifiedRecord) {
  TestSigner signer(7);
  auto verified = core::verify_bootstrap_envelope(envelope_of(signer, valid_config_json(3)),
                                                  signer.public_key_b64url());
  ASSERT_TRUE(verified.has_value());
  const std::string json =
      bootstrap_fetch_result_json(BootstrapFetchResult{BootstrapSource::Cache, *verified}, "0.1.2",
                                  signer.public_key_b64url())
          .dump();
  EXPECT_TRUE(
      json.starts_with("{\"source\":\"cache\",\"appVersion\":\"0.1.2\",\"pinnedPubkey\":\"" +
                       signer.public_key_b64url() + "\",\"verified\":{\"config\":{"))
      << json;
  EXPECT_NE(json.find("\"features\":{\"alpha\":false,\"zeta\":true}"), std::string::npos) << json;
}

}  // namespace
}  // namespace lumra::services
