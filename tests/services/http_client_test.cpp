#include "services/http/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/connect_proxy.h"
#include "support/loopback_server.h"
#include "support/private_mount.h"
#include "support/raw_loopback_server.h"
#include "support/scoped_environment.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ConnectProxy;
using testing_support::LoopbackServer;
using testing_support::RawLoopbackServer;
using testing_support::ScopedEnvironmentVariable;
using testing_support::SilentListener;
using testing_support::TestCa;

// The plain loopback servers of these tests have no certificate.
HttpClient client_with_timeout(std::chrono::milliseconds timeout) {
  return HttpClient::create({timeout, "LumraTest/1", {.allow_plain_http = true}}).value();
}

TEST(HttpClient, SendsTheUserAgentAndReadsStatusAndBody) {
  LoopbackServer server;
  server.http.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 201;
    response.set_content("agent=" + request.get_header_value("User-Agent"), "text/plain");
  });
  server.start();

  auto response = client_with_timeout(5s).get(server.origin() + "/hello", 1024);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "agent=LumraTest/1");
  EXPECT_FALSE(response->body_truncated);
}

TEST(HttpClient, StopsReadingAtTheBodyLimit) {
  LoopbackServer server;
  server.http.Get("/big", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(10 * 1024 * 1024, 'x'), "text/plain");
  });
  server.start();

  auto response = client_with_timeout(5s).get(server.origin() + "/big", 65537);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body.size(), 65537u);
  EXPECT_TRUE(response->body_truncated);
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalStatus) {
  LoopbackServer server;
  server.http.Get("/old", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/missing");
  });
  server.http.Get("/moved-nowhere", [](const httplib::Request&, httplib::Response& response) {
    response.status = 302;  // no Location: this is the final answer
  });
  server.start();

  HttpClient client = client_with_timeout(5s);
  auto followed = client.get(server.origin() + "/old", 1024);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 404);
  auto unfollowed = client.get(server.origin() + "/moved-nowhere", 1024);
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->status, 302);
}

TEST(HttpClient, TellsSendFailuresFromBodyFailures) {
  auto refused = client_with_timeout(5s).get(testing_support::unreachable_origin() + "/x", 1024);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, HttpFailureStage::Send);
  EXPECT_FALSE(refused.error().message.empty());

  LoopbackServer server;
  server.http.Get("/stall", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("{", 1);
      std::this_thread::sleep_for(1500ms);  // longer than the client's limit
      sink.done();
      return true;
    });
  });
  server.start();
  auto stalled = client_with_timeout(300ms).get(server.origin() + "/stall", 1024);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().stage, HttpFailureStage::ReadBody);
}

// A POST's redirect is its answer: following one would turn the POST into a GET whose page
// passes for acceptance (301, 302, 303), or send the body to another place (307, 308).
TEST(HttpClient, APostNeverFollowsARedirect) {
  LoopbackServer server;
  std::atomic<int> landed{0};
  for (const int code : {301, 302, 303, 307, 308}) {
    server.http.Post("/post/" + std::to_string(code),
                     [code](const httplib::Request&, httplib::Response& response) {
                       response.status = code;
                       response.set_header("Location", "/landing");
                     });
  }
  const auto land = [&](const httplib::Request&, httplib::Response& response) {
    ++landed;
    response.set_content("welcome", "text/plain");
  };
  server.http.Get("/landing", land);
  server.http.Post("/landing", land);
  server.start();

  const HttpClient client = client_with_timeout(5s);
  const std::vector<std::uint8_t> body = {1, 2, 3};
  for (const int code : {301, 302, 303, 307, 308}) {
    auto status = client.post(server.origin() + "/post/" + std::to_string(code),
                              "application/octet-stream", body);
    ASSERT_TRUE(status.has_value()) << code << ": " << status.error().message;
    EXPECT_EQ(*status, code);
  }
  EXPECT_EQ(landed, 0);
  // A GET still follows.
  server.http.Get("/get", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/landing");
  });
  auto followed = client.get(server.origin() + "/get", 1024);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->body, "welcome");
}

// Answers `status`, with a Location when one is given, and a body that does not end while
// the client reads: bounded, so that the server ends even when the client never stops.
httplib::Server::Handler endless_body(int status, std::string location = {}) {
  return [status, location](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    if (!location.empty()) response.set_header("Location", location);
    response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      for (int piece = 0; piece < 20'000 && sink.is_writable(); ++piece) {
        if (!sink.write(std::string(1024, 'e').data(), 1024)) return false;
        std::this_thread::sleep_for(1ms);
      }
      sink.done();
      return true;
    });
  };
}

// The body of an error status, and a POST's answer, are not kept: a server that never
// ends one is read to 64 KiB, and the status answered.
TEST(HttpClient, ABodyNobodyKeepsIsReadOnlyTo64KiB) {
  LoopbackServer server;
  server.http.Get("/error", endless_body(503));
  server.http.Post("/accepted", endless_body(201));
  server.start();

  const HttpClient client = client_with_timeout(0ms);
  const HttpClient::BodySink never = [](std::span<const std::uint8_t>,
                                        std::optional<std::uint64_t>) {
    ADD_FAILURE() << "an error body reached the sink";
    return false;
  };
  const auto started = std::chrono::steady_clock::now();
  auto streamed = client.get_streaming(server.origin() + "/error", {}, never);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
  EXPECT_EQ(*streamed, 503);
  auto posted = client.post(server.origin() + "/accepted", "application/json",
                            std::vector<std::uint8_t>{'{', '}'});
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  EXPECT_EQ(*posted, 201);
  // Only a hang is caught: the whole endless body would take 20 s or more.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The body of a redirect that is followed is not kept either: a server that never ends
// one is read to 64 KiB, and the redirect still followed, for a kept body and a streamed one.
TEST(HttpClient, ARedirectsBodyIsReadOnlyTo64KiBAndTheRedirectFollowed) {
  LoopbackServer server;
  for (const int code : {302, 307})
    server.http.Get("/moved/" + std::to_string(code), endless_body(code, "/landing"));
  server.http.Get("/landing", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("landed", "text/plain");
  });
  server.start();

  const HttpClient client = client_with_timeout(0ms);
  for (const int code : {302, 307}) {
    SCOPED_TRACE(code);
    const std::string url = server.origin() + "/moved/" + std::to_string(code);
    const auto started = std::chrono::steady_clock::now();
    auto kept = client.get(url, 1024);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(kept->status, 200);
    EXPECT_EQ(kept->body, "landed");
    std::string streamed_body;
    auto streamed = client.get_streaming(
        url, {}, [&](std::span<const std::uint8_t> piece, std::optional<std::uint64_t>) {
          streamed_body.append(piece.begin(), piece.end());
          return true;
        });
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_EQ(*streamed, 200);
    EXPECT_EQ(streamed_body, "landed");
    // Only a hang is caught: each endless body would take 20 s or more.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// A chain of redirects ends after the tenth with an error, and the total limit holds for
// the whole chain, not for each step.
TEST(HttpClient, ARedirectChainIsBoundedInStepsAndTime) {
  LoopbackServer server;
  server.http.Get(R"(/hop/(\d+))",
                  [](const httplib::Request& request, httplib::Response& response) {
                    const int hop = std::stoi(request.matches[1]);
                    if (hop == 10) {
                      response.set_content("arrived", "text/plain");
                      return;
                    }
                    std::this_thread::sleep_for(200ms);
                    response.set_redirect("/hop/" + std::to_string(hop + 1));
                  });
  server.http.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/loop");
  });
  server.start();

  auto arrived = client_with_timeout(10s).get(server.origin() + "/hop/0", 1024);
  ASSERT_TRUE(arrived.has_value()) << arrived.error().message;
  EXPECT_EQ(arrived->body, "arrived");
  auto looped = client_with_timeout(10s).get(server.origin() + "/loop", 1024);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().message, "Maximum (10) redirects followed");
  EXPECT_EQ(looped.error().stage, HttpFailureStage::Send);
  // Ten steps of 200 ms each would fit in a limit that held for each step alone.
  // The error names the limit that ended the chain, not the time of its last step.
  auto timed_out = client_with_timeout(1s).get(server.origin() + "/hop/0", 1024);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "total time limit of 1 second reached");
  EXPECT_EQ(timed_out.error().stage, HttpFailureStage::Send);
}

// An answer whose head is beyond libcurl's bounds, in one line or in all, is refused with
// a text that says so; a line one byte short of the bound is taken.
TEST(HttpClient, AHeadTooLargeIsNamedAsSuch) {
  LoopbackServer server;
  server.http.Get("/many-lines", [](const httplib::Request&, httplib::Response& response) {
    for (int line = 0; line < 4000; ++line) {
      response.set_header("X-Line-" + std::to_string(line), std::string(90, 'b'));
    }
    response.set_content("ok", "text/plain");
  });
  server.start();
  // Lines of an exact length, counted with their CRLF, as libcurl counts them.
  std::atomic<std::size_t> line_bytes = 0;
  RawLoopbackServer exact([&](int connection, const RawLoopbackServer&) {
    const std::string name = "X-Long: ";
    const std::string line = name + std::string(line_bytes - name.size() - 2, 'a') + "\r\n";
    RawLoopbackServer::send_all(connection,
                                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + line + "\r\nok");
  });
  const HttpClient client = client_with_timeout(10s);
  constexpr std::string_view kLongLine =
      "response header too large: a line of 102400 bytes or more";
  const std::pair<std::size_t, std::string_view> lines[] = {
      {102'399, ""}, {102'400, kLongLine}, {200'000, kLongLine}};
  for (const auto& [length, text] : lines) {
    SCOPED_TRACE(length);
    line_bytes = length;
    auto answered = client.get(exact.url("/exact"), 1024);
    if (text.empty()) {
      ASSERT_TRUE(answered.has_value()) << answered.error().message;
      EXPECT_EQ(answered->body, "ok");
      continue;
    }
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message, text);
    EXPECT_EQ(answered.error().stage, HttpFailureStage::Send);
  }
  auto many = client.get(server.origin() + "/many-lines", 1024);
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(many.error().message.starts_with("Too large response headers: "))
      << many.error().message;
  EXPECT_EQ(many.error().stage, HttpFailureStage::Send);
}

// A transfer that moves nothing for the stall limit ends with a clear text, while the
// head is awaited and while the body is read, even with no total limit.
TEST(HttpClient, ATransferThatMovesNothingForTheStallLimitFails) {
  LoopbackServer server;
  server.http.Get("/stall", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("{", 1);
      std::this_thread::sleep_for(4s);
      sink.done();
      return true;
    });
  });
  server.start();
  SilentListener silent;
  HttpClientOptions options{0ms, "LumraTest/1", {.allow_plain_http = true}};
  options.stall_timeout = 1s;
  const HttpClient client = HttpClient::create(options).value();

  auto body_stalled = client.get(server.origin() + "/stall", 1024);
  ASSERT_FALSE(body_stalled.has_value());
  EXPECT_EQ(body_stalled.error().message, "no data received for 1 second");
  EXPECT_EQ(body_stalled.error().stage, HttpFailureStage::ReadBody);
  auto never_answered = client.get(silent.url("http") + "x", 1024);
  ASSERT_FALSE(never_answered.has_value());
  EXPECT_EQ(never_answered.error().message, "no data received for 1 second");
  EXPECT_EQ(never_answered.error().stage, HttpFailureStage::Send);
}

// A head that keeps coming, a line at a time, is data arriving: the request ends at its
// total limit and says so, also when the stall limit is as long as the total one.
TEST(HttpClient, AHeadThatTricklesInEndsAtTheTotalLimit) {
  RawLoopbackServer server([](int connection, const RawLoopbackServer& self) {
    RawLoopbackServer::send_all(connection, "HTTP/1.1 200 OK\r\n");
    for (int line = 0; !self.stopping(); ++line) {
      std::this_thread::sleep_for(100ms);
      if (!RawLoopbackServer::send_all(connection, "X-Line-" + std::to_string(line) + ": a\r\n"))
        return;
    }
  });
  struct Limits {
    std::chrono::milliseconds stall;
    std::chrono::milliseconds total;
  };
  for (const Limits limits : {Limits{1s, 2s}, Limits{2s, 2s}}) {
    SCOPED_TRACE(limits.stall.count());
    HttpClientOptions options{limits.total, "LumraTest/1", {.allow_plain_http = true}};
    options.stall_timeout = limits.stall;
    auto answered = HttpClient::create(options).value().get(server.url("/head"), 1024);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message, "total time limit of 2 seconds reached");
    EXPECT_EQ(answered.error().stage, HttpFailureStage::Send);
  }
}

// A POST whose server reads its body slowly ends at the limit that was reached, and says
// so: the stall limit, when the server took nothing the client could see for that long,
// or the total limit, also when the stall limit is as long.
TEST(HttpClient, AnUploadTheServerReadsSlowlyNamesTheLimitReached) {
  RawLoopbackServer server([](int connection, const RawLoopbackServer& self) {
    std::array<char, 1024> piece{};
    const timeval wait_at_most{0, 100'000};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait_at_most, sizeof wait_at_most);
    while (!self.stopping()) {
      const ssize_t got = ::recv(connection, piece.data(), piece.size(), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN)) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Case {
    std::chrono::milliseconds stall;
    std::chrono::milliseconds total;
    std::string text;
  };
  const Case cases[] = {{1s, 3s, "no data sent for 1 second"},
                        {2s, 2s, "total time limit of 2 seconds reached"}};
  // Far more than the sockets' buffers hold.
  const std::vector<std::uint8_t> body(64 * 1024 * 1024, 'u');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpClientOptions options{c.total, "LumraTest/1", {.allow_plain_http = true}};
    options.stall_timeout = c.stall;
    auto answered = HttpClient::create(options).value().post(server.url("/slow"),
                                                             "application/octet-stream", body);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message, c.text);
    EXPECT_EQ(answered.error().stage, HttpFailureStage::Send);
  }
}

// An https loopback server with a certificate from a throwaway CA, and its routes:
// "/hello" answers 200, "/status/503" answers 503.
class HttpClientTls : public testing::Test {
 protected:
  TestCa ca{"Lumra Test CA"};
  std::string ca_pem = ca.pem();
  LoopbackServer server{ca.issue_for_loopback()};

  void SetUp() override {
    server.http.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
    server.http.Get("/status/503", [](const httplib::Request&, httplib::Response& response) {
      response.status = 503;
    });
  }

  [[nodiscard]] HttpClient client_trusting(std::string_view roots_pem,
                                           bool allow_plain_http = false) const {
    return HttpClient::create({5s, "LumraTest/1", {roots_pem, allow_plain_http}}).value();
  }
};

TEST_F(HttpClientTls, OnlyTheGivenRootsAreTrusted) {
  server.start();
  const std::string url = server.origin() + "/hello";
  auto trusted = client_trusting(ca_pem).get(url, 1024);
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "hello");

  const std::string other_pem = TestCa("Another Test CA").pem();
  for (const std::string_view roots : {std::string_view(other_pem), kWebRootsPem}) {
    auto refused = client_trusting(roots).get(url, 1024);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, HttpFailureStage::Send) << refused.error().message;
  }
}

// A GET with libcurl's own defaults and the compiled-in roots as its bundle for servers
// and proxies.
CURLcode bare_libcurl_get(const std::string& url) {
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_blob roots{const_cast<char*>(kWebRootsPem.data()), kWebRootsPem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY_CAINFO_BLOB, &roots);
  return curl_easy_perform(curl.get());
}

std::string trust_word(bool trusted) {
  return trusted ? "trusts" : "refuses";
}

// libcurl as Debian builds it adds a CA folder of its own (/etc/ssl/certs) to whatever
// roots it is given, for servers and for https proxies alike. A child process sees a folder
// holding only the test CA, as the hash link a rehash makes, in that place: bare libcurl
// trusts a server and a proxy with certificates from it, our client must trust neither.
TEST_F(HttpClientTls, ACaInLibcurlsBuiltInFolderIsNotTrusted) {
  const char* built_in_folder = curl_version_info(CURLVERSION_NOW)->capath;
  if (built_in_folder == nullptr || !fs::is_directory(built_in_folder)) {
    GTEST_SKIP() << "this libcurl has no built-in CA folder";
  }
  testing_support::TempDir folder;
  std::ofstream(folder.path() / "test-ca.pem") << ca_pem;
  fs::create_symlink("test-ca.pem", folder.path() / ca.certificate().ca_folder_name());
  const testing_support::TestCertificate proxy_identity = ca.issue_for_loopback();

  const auto outcome =
      testing_support::run_with_folder_mounted(folder.path(), built_in_folder, [&] {
        server.start();
        const std::string url = server.origin() + "/hello";
        std::string seen = "server: bare libcurl " + trust_word(bare_libcurl_get(url) == CURLE_OK) +
                           ", client " +
                           trust_word(client_trusting(kWebRootsPem).get(url, 1024).has_value());

        // The proxy refuses every CONNECT, but records only those sent by a client that took its
        // certificate.
        ConnectProxy proxy(ConnectProxy::Mode::Refuse, &proxy_identity);
        const ScopedEnvironmentVariable https_proxy("https_proxy", proxy.url());
        const ScopedEnvironmentVariable no_proxy("no_proxy", std::nullopt);
        const ScopedEnvironmentVariable no_proxy_upper("NO_PROXY", std::nullopt);
        (void)bare_libcurl_get(url);
        const std::size_t after_bare = proxy.connect_lines().size();
        (void)client_trusting(kWebRootsPem).get(url, 1024);
        const std::size_t after_client = proxy.connect_lines().size();
        return seen + "; proxy: bare libcurl " + trust_word(after_bare == 1) + ", client " +
               trust_word(after_client > after_bare);
      });
  if (!outcome) GTEST_SKIP() << "this system gives tests no mount namespace";
  EXPECT_EQ(
      *outcome,
      "server: bare libcurl trusts, client refuses; proxy: bare libcurl trusts, client refuses");
}

// Plain "/landing" routes answer 200; targets that must never be reached are a silent
// listener, so an attempt shows whatever protocol it spoke.
TEST_F(HttpClientTls, RedirectsStayOnTheAllowedProtocols) {
  SilentListener forbidden;
  LoopbackServer plain;
  for (httplib::Server* routes : {&server.http, &plain.http}) {
    routes->Get("/landing", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("landed", "text/plain");
    });
    routes->Get("/to", [](const httplib::Request& request, httplib::Response& response) {
      response.set_redirect(request.get_param_value("target"));
    });
  }
  server.start();
  plain.start();

  struct Case {
    bool allow_plain_http;
    std::string start;   // the origin first asked
    std::string target;  // where it redirects to
    bool followed;
  };
  const Case cases[] = {
      {false, server.origin(), server.origin() + "/landing", true},
      {false, server.origin(), forbidden.url("http"), false},
      {false, server.origin(), forbidden.url("ftp"), false},
      {false, server.origin(), forbidden.url("file"), false},
      {true, plain.origin(), plain.origin() + "/landing", true},
      {true, plain.origin(), forbidden.url("ftp"), false},
      {true, server.origin(), plain.origin() + "/landing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " -> " + c.target);
    auto response =
        client_trusting(ca_pem, c.allow_plain_http)
            .get(c.start + httplib::append_query_params("/to", {{"target", c.target}}), 1024);
    if (c.followed) {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->body, "landed");
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().stage, HttpFailureStage::Send) << response.error().message;
    }
    EXPECT_FALSE(forbidden.was_contacted());
  }
}

TEST(HttpClient, PlainHttpIsRefusedByDefault) {
  SilentListener forbidden;
  auto refused =
      HttpClient::create({2s, "LumraTest/1", {}}).value().get(forbidden.url("http"), 1024);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, HttpFailureStage::Send);
  EXPECT_FALSE(forbidden.was_contacted());
}

// Proxies come from the environment, as in the program; a proxy answers CONNECT with a head
// of its own that must not pass for the server's.
TEST_F(HttpClientTls, ThroughAConnectProxyOnlyTheServersHeadCounts) {
  server.start();
  const ScopedEnvironmentVariable no_proxy("no_proxy", std::nullopt);
  const ScopedEnvironmentVariable no_proxy_upper("NO_PROXY", std::nullopt);
  {
    ConnectProxy proxy(ConnectProxy::Mode::Tunnel);
    const ScopedEnvironmentVariable https_proxy("https_proxy", proxy.url());
    HttpClient client = client_trusting(ca_pem);
    auto answered = client.get(server.origin() + "/hello", 1024);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(answered->body, "hello");
    auto unavailable = client.get(server.origin() + "/status/503", 1024);
    ASSERT_TRUE(unavailable.has_value()) << unavailable.error().message;
    EXPECT_EQ(unavailable->status, 503);
    ASSERT_FALSE(proxy.connect_lines().empty());
    EXPECT_EQ(proxy.connect_lines().front(),
              "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
  }
  for (const auto mode : {ConnectProxy::Mode::Refuse, ConnectProxy::Mode::AgreeThenHangUp}) {
    ConnectProxy proxy(mode);
    const ScopedEnvironmentVariable https_proxy("https_proxy", proxy.url());
    auto failed = client_trusting(ca_pem).get(server.origin() + "/hello", 1024);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().stage, HttpFailureStage::Send) << failed.error().message;
    EXPECT_EQ(proxy.connect_lines().size(), 1u);
  }
}

// POST bodies go out as given, under their type and nothing the caller did not ask for:
// no User-Agent when none is set, and no "Expect: 100-continue" wait above 1 MiB.
TEST(HttpClient, PostSendsTheBodyWithItsTypeAndDropsTheAnswer) {
  LoopbackServer server;
  std::mutex mutex;
  std::vector<httplib::Request> seen;
  server.http.Post("/upload", [&](const httplib::Request& request, httplib::Response& response) {
    const std::lock_guard lock(mutex);
    seen.push_back(request);
    response.status = 201;
    response.set_content(std::string(100'000, 'x'), "text/plain");
  });
  server.start();
  std::vector<std::uint8_t> body(2 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);

  const HttpClient client = HttpClient::create({5s, "", {.allow_plain_http = true}}).value();
  auto status = client.post(server.origin() + "/upload", "application/octet-stream", body);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 201);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(seen[0].has_header("User-Agent"));
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_TRUE(seen[0].body == std::string(body.begin(), body.end()));

  auto refused =
      client.post(testing_support::unreachable_origin() + "/upload", "application/json", body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, HttpFailureStage::Send);
}

// Copies of one client, used from several threads at once, share their connections.
TEST(HttpClient, CopiesOnSeveralThreadsShareTheirConnections) {
  LoopbackServer server;
  server.http.set_keep_alive_max_count(100);
  std::mutex mutex;
  std::set<int> client_ports;
  server.http.Post("/chunk", [&](const httplib::Request& request, httplib::Response& response) {
    std::this_thread::sleep_for(20ms);  // so that the requests of one round overlap
    const std::lock_guard lock(mutex);
    client_ports.insert(request.remote_port);
    response.status = 201;
  });
  server.start();
  const HttpClient client = HttpClient::create({5s, "", {.allow_plain_http = true}}).value();
  const std::vector<std::uint8_t> body(1000, 1);
  std::atomic<int> created{0};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, copy = client] {
        auto status = copy.post(server.origin() + "/chunk", "application/octet-stream", body);
        if (status && *status == 201) ++created;
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(created, 12);
  EXPECT_LE(client_ports.size(), 4u) << "twelve requests, at most four connections";
}

TEST(HttpReasonPhrase, StandardPhrasesAndTheUnknownText) {
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http_reason_phrase(299), "<unknown status code>");
  EXPECT_EQ(http_reason_phrase(999), "<unknown status code>");
}

}  // namespace
}  // namespace lumra::services
