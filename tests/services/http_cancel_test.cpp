// Cancelling every transfer of the process, as quitting does, or the transfers given one
// flag, as a page's leaving does: a transfer waiting for a head or in the middle of a body
// ends at once with a clear error, and no later one starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "services/http/http_client.h"
#include "support/forked_child.h"
#include "support/loopback_server.h"
#include "support/silent_listener.h"
#include "support/trickling_server.h"

namespace lumra::services {
namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackServer;
using testing_support::SilentListener;
using testing_support::TricklingServer;

std::string outcome_of(const Result<long, HttpError>& result) {
  if (result) return "status " + std::to_string(*result);
  return std::string(result.error().stage == HttpFailureStage::Send ? "send: " : "body: ") +
         result.error().message;
}

// Cancelling is one-way for the whole process, so it happens in a child.
TEST(HttpCancel, EndsWaitingAndStreamingTransfersAndRefusesLaterOnes) {
  const auto answer = testing_support::run_in_forked_child([]() -> std::string {
    std::atomic<bool> first_piece_arrived = false;
    std::atomic<bool> release = false;
    LoopbackServer server;
    // One piece of the body, then nothing until the test lets the server go.
    server.http.Get("/stalls", [&](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream",
                                            [&](std::size_t offset, httplib::DataSink& sink) {
                                              if (offset == 0) return sink.write("x", 1);
                                              while (!release) std::this_thread::sleep_for(10ms);
                                              sink.done();
                                              return true;
                                            });
    });
    server.start();
    SilentListener silent;
    // The time-out only keeps a client that ignores the cancellation from hanging the test.
    const HttpClient client =
        HttpClient::create({60s, "LumraTest/1", {.allow_plain_http = true}}).value();

    std::string streaming;
    std::thread body_reader([&] {
      streaming = outcome_of(client.get_streaming(server.origin() + "/stalls", {},
                                                  [&](std::span<const std::uint8_t>, auto) {
                                                    first_piece_arrived = true;
                                                    return true;
                                                  }));
    });
    std::string waiting;
    std::thread head_waiter([&] {
      auto response = client.get(silent.url("http"), 1024);
      waiting = response ? "answered" : response.error().message;
    });
    while (!first_piece_arrived) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the other request is sent meanwhile
    cancel_all_transfers();
    body_reader.join();
    head_waiter.join();
    release = true;
    const std::string later = outcome_of(client.get_streaming(
        server.origin() + "/stalls", {}, [](std::span<const std::uint8_t>, auto) { return true; }));
    return "streaming: " + streaming + "; waiting: " + waiting + "; later: " + later;
  });
  ASSERT_TRUE(answer) << answer.error();
  if (answer->status != 0 && answer->output.starts_with("other threads"))
    GTEST_SKIP() << answer->output;
  EXPECT_EQ(answer->output,
            "streaming: body: transfer cancelled; waiting: transfer cancelled; later: send: "
            "transfer cancelled");
}

TEST(HttpCancel, AFlagEndsTheTransfersGivenItAndNoOther) {
  const TricklingServer trickling;
  const std::string url = trickling.url();
  const HttpClient client =
      HttpClient::create({60s, "LumraTest/1", {.allow_plain_http = true}}).value();
  std::atomic<bool> cancelled = false;
  std::atomic<int> flagged_pieces = 0;
  std::atomic<int> other_pieces = 0;
  const auto counting = [](std::atomic<int>& pieces) {
    return [&pieces](std::span<const std::uint8_t>, auto) {
      ++pieces;
      return true;
    };
  };
  std::string flagged;
  std::thread flagged_reader([&] {
    flagged = outcome_of(client.get_streaming(url, {}, counting(flagged_pieces), &cancelled));
  });
  // The transfer without the flag runs until its own sink stops it.
  std::atomic<bool> other_done = false;
  std::string other;
  std::thread other_reader([&] {
    other = outcome_of(client.get_streaming(url, {}, [&](std::span<const std::uint8_t>, auto) {
      ++other_pieces;
      return !other_done;
    }));
  });
  while (flagged_pieces == 0 || other_pieces == 0) std::this_thread::sleep_for(10ms);

  cancelled = true;
  flagged_reader.join();
  EXPECT_EQ(flagged, "body: transfer cancelled");
  // The server learns that the request ended, and the transfer without the flag goes on.
  EXPECT_TRUE(trickling.wait_for_left_early(1));
  EXPECT_EQ(trickling.left_early(), 1);
  const int other_so_far = other_pieces;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (other_pieces == other_so_far && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(other_pieces, other_so_far);
  EXPECT_EQ(outcome_of(client.get_streaming(url, {}, counting(flagged_pieces), &cancelled)),
            "send: transfer cancelled");
  other_done = true;
  other_reader.join();
  EXPECT_EQ(other, "body: stopped");
}

}  // namespace
}  // namespace lumra::services
