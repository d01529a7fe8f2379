#include "services/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback_server.h"

namespace lumra::services {
namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackServer;

HttpClient client_with_timeout(std::chrono::milliseconds timeout) {
  return HttpClient::create({timeout, "LumraTest/1"}).value();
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

TEST(HttpReasonPhrase, StandardPhrasesAndTheUnknownText) {
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http_reason_phrase(299), "<unknown status code>");
  EXPECT_EQ(http_reason_phrase(999), "<unknown status code>");
}

}  // namespace
}  // namespace lumra::services
