/*
 * Tests the loopback box service that the upload tests use, over real HTTP with httplib and with
 * the program's own libcurl client. Each test starts a BoxServer and adds boxes, either through
 * manifest and chunk POSTs or directly with add_box. It then reads back what the server stored,
 * along with the RequestRecord list the server keeps for every request in arrival order. Scripted
 * BoxFaults are queued per route, and optionally per chunk index; each matching request takes one
 * fault in place of normal handling, so scripts are set before requests are sent. The last tests
 * cover concurrent requests and HTTPS with a certificate from a throwaway CA.
 */
#include "support/box_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lumra/core/container/decoder.h"
#include "lumra/core/container/encoder.h"
#include "services/http/http_client.h"
#include "support/bytes.h"
#include "support/content.h"
#include "support/test_pki.h"

namespace lumra::testing_support {
namespace {

using namespace std::chrono_literals;

// Three frames: two whole chunks and a short one.
core::EncodedContainer three_chunk_container() {
  // The fixed seed 5 makes the bytes reproducible: the first test calls random_content again with
  // the same arguments and compares the decoded plaintext against that.
  const std::vector<std::uint8_t> input = random_content(2 * core::kChunkSize + 1234, 5);
  return core::encode_container(input, "report.bin").value();
}

// The manifest request body of an upload of `container`, keys in the order clients send.
nlohmann::ordered_json manifest_request(const core::EncodedContainer& container) {
  std::vector<std::string> hashes;
  // One hex SHA-256 digest per sealed frame, in frame order; the server checks each posted frame
  // against the digest at its index.
  for (const core::Bytes& frame : container.frames) hashes.push_back(core::sha256_hex(frame));
  // ordered_json keeps insertion order, so dump() emits the keys exactly in this order. chunkCount
  // is taken from the digest list, so the two agree unless a test edits one of them.
  return {{"outerHeaderBase64", core::base64_encode(container.outerHeader)},
          {"encryptedManifestBase64", core::base64_encode(container.sealedInnerHeader)},
          {"chunkHashes", hashes},
          {"chunkCount", hashes.size()},
          {"chunkSize", core::kChunkSize},
          {"totalEncryptedSize", container.totalEncryptedSize},
          {"ttlSec", 86'400}};
}

std::string manifest_path(const std::string& box_id) {
  return "/api/box/" + box_id + "/manifest";
}
std::string chunk_path(const std::string& box_id, std::uint64_t index) {
  return "/api/box/" + box_id + "/chunks/" + std::to_string(index);
}

// A transport failure with no response at all maps to -1, so it never equals a real HTTP status in
// an assertion.
int status_of(const httplib::Result& result) {
  return result ? result->status : -1;
}

int post_frame(httplib::Client& client, const std::string& box_id, std::uint64_t index,
               const std::string& frame) {
  return status_of(client.Post(chunk_path(box_id, index), frame, "application/octet-stream"));
}

// A box whose manifest lists the digests of `frames` and holds none of them yet.
StoredBox manifest_only(const std::vector<std::string>& frames) {
  StoredBox box;
  // Fixed-length filler headers; only the frame digests matter to the chunk routes these boxes are
  // used with.
  box.outerHeader = core::Bytes(19, 1);
  box.sealedInnerHeader = core::Bytes(40, 2);
  for (const std::string& frame : frames) box.chunkHashes.push_back(core::sha256_hex(frame));
  return box;
}

// The program's own libcurl client, which keeps a connection open between requests.
services::HttpClient curl_client(std::string_view roots_pem = services::kWebRootsPem) {
  // allow_plain_http is needed because a BoxServer built without a certificate listens on plain
  // http. The HTTPS test passes its own CA PEM instead of the default web roots, and value()
  // throws if the client cannot be created.
  return services::HttpClient::create({5s, "", {.roots_pem = roots_pem, .allow_plain_http = true}})
      .value();
}

TEST(BoxServer, StoresAnUploadAndServesItForDownload) {
  BoxServer server;
  httplib::Client client(server.base_url());
  const core::EncodedContainer container = three_chunk_container();
  const std::string body = manifest_request(container).dump();
  // Any id string is accepted on the manifest route; this one has the same 24-character length as
  // the ids add_box generates.
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAAAA";

  ASSERT_EQ(status_of(client.Post(manifest_path(id), body, "application/json")), 201);
  // The frames go out of order (2, 0, 1) to show that the server files each one by its index, not
  // by its arrival.
  for (const std::size_t index : {2u, 0u, 1u}) {
    EXPECT_EQ(post_frame(client, id, index, text_of(container.frames[index])), 201) << index;
  }

  const auto manifest = client.Get(manifest_path(id));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/json");
  // The manifest GET returns only the two header fields, in this key order, and none of the
  // digests, counts or TTL that were posted.
  EXPECT_EQ(manifest->body, R"({"outerHeaderBase64":")" +
                                core::base64_encode(container.outerHeader) +
                                R"(","encryptedManifestBase64":")" +
                                core::base64_encode(container.sealedInnerHeader) + R"("})");
  for (std::uint64_t index = 0; index < 3; ++index) {
    const auto frame = client.Get(chunk_path(id, index));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(frame->body, text_of(container.frames[index])) << index;
  }

  // manifestBody is the posted text byte for byte. container_file joins the headers and frames
  // into the same bytes that build_container_bytes gives, and those bytes decode with the file
  // key.
  EXPECT_EQ(server.box(id)->manifestBody, body);
  const core::Bytes file = server.container_file(id);
  EXPECT_EQ(file, core::build_container_bytes(container));
  const auto decoded = core::decode_container(
      file, core::AesKey(container.fileKey.span().data(), core::kAesKeyBytes));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->plaintext, random_content(2 * core::kChunkSize + 1234, 5));

  // A preloaded box is served exactly as the uploaded one.
  const std::string preloaded = server.add_box(container);
  EXPECT_EQ(preloaded.size(), 24u);
  EXPECT_EQ(client.Get(manifest_path(preloaded))->body, manifest->body);
  EXPECT_EQ(server.container_file(preloaded), file);

  const std::vector<RequestRecord> records = server.requests();
  // Nine records: one manifest POST, three chunk POSTs, the manifest GET, three chunk GETs, and
  // the GET of the preloaded manifest. records[1] is the first chunk POST, for index 2.
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[0].route, BoxRoute::ManifestPost);
  EXPECT_EQ(records[0].header("content-type"), "application/json");
  EXPECT_EQ(records[0].body_size, body.size());
  EXPECT_EQ(records[1].method, "POST");
  EXPECT_EQ(records[1].path, chunk_path(id, 2));
  EXPECT_EQ(records[1].box_id, id);
  EXPECT_EQ(records[1].index, 2u);
  EXPECT_EQ(records[1].status, 201);
  EXPECT_EQ(records[1].body_size, container.frames[2].size());
  // requests(route) filters by route, and requests(route, index) also filters by chunk index.
  EXPECT_EQ(server.requests(BoxRoute::ChunkGet).size(), 3u);
  EXPECT_EQ(server.requests(BoxRoute::ChunkPost, 0).size(), 1u);
  for (const RequestRecord& record : records) EXPECT_LE(record.arrived, record.answered);
}

TEST(BoxServer, RefusesManifestsThatAServiceCouldNotUse) {
  const core::EncodedContainer container = three_chunk_container();
  // Each case starts from a valid request and applies one edit, so a 400 can only come from that
  // edit.
  const auto changed = [&container](auto change) {
    nlohmann::ordered_json body = manifest_request(container);
    change(body);
    return body.dump();
  };
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"not_json", "{\"outerHeaderBase64\":"},
      {"array", "[]"},
      {"inner_header_under_another_key", changed([](auto& body) {
         body["sealedInnerHeaderBase64"] = body["encryptedManifestBase64"];
         body.erase("encryptedManifestBase64");
       })},
      {"unpadded_outer_header", changed([](auto& body) {
         // 26 characters is not a multiple of four, so the value is no longer padded base64.
         body["outerHeaderBase64"] =
             body["outerHeaderBase64"].template get<std::string>().substr(0, 26);
       })},
      {"fewer_hashes_than_chunks", changed([](auto& body) { body["chunkHashes"].erase(0); })},
      {"uppercase_hash",
       changed([](auto& body) { body["chunkHashes"][0] = std::string(64, 'A'); })},
      {"chunk_count_as_text", changed([](auto& body) { body["chunkCount"] = "3"; })},
      {"negative_ttl", changed([](auto& body) { body["ttlSec"] = -1; })},
  };
  BoxServer server;
  httplib::Client client(server.base_url());
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(client.Post(manifest_path(c.name), c.body, "application/json")), 400)
        << c.name;
  }
  // No refused manifest leaves a box behind, even though each case used a different id.
  EXPECT_TRUE(server.box_ids().empty());

  const std::string valid = manifest_request(container).dump();
  EXPECT_EQ(status_of(client.Post(manifest_path("box"), valid, "application/json")), 201);
  // A second manifest for an existing id is a 409 conflict, not a replacement; a GET for an
  // unknown id is 404.
  EXPECT_EQ(status_of(client.Post(manifest_path("box"), valid, "application/json")), 409);
  EXPECT_EQ(status_of(client.Get(manifest_path("other"))), 404);
}

TEST(BoxServer, ChecksEveryFrameAgainstTheManifest) {
  BoxServer server;
  httplib::Client client(server.base_url());
  // Named add_box stores the box under the given id, with the digests of "frame 0" and "frame 1"
  // at indexes 0 and 1.
  server.add_box("box", manifest_only({"frame 0", "frame 1"}));

  // An unknown box gives 404, an index beyond the manifest gives 400, and a digest mismatch gives
  // 422.
  EXPECT_EQ(post_frame(client, "other", 0, "frame 0"), 404);
  EXPECT_EQ(post_frame(client, "box", 2, "frame 2"), 400);
  EXPECT_EQ(post_frame(client, "box", 0, "frame 1"), 422);
  // A chunk GET for a frame not yet stored is 404.
  EXPECT_EQ(status_of(client.Get(chunk_path("box", 0))), 404);
  EXPECT_EQ(post_frame(client, "box", 0, "frame 0"), 201);
  EXPECT_EQ(post_frame(client, "box", 0, "frame 0"), 409);
  // The digest check comes before the duplicate check: a wrong frame for an index already stored
  // still gets 422, not 409.
  EXPECT_EQ(post_frame(client, "box", 0, "frame 1"), 422);
  // container_file throws while any listed frame is missing.
  EXPECT_THROW((void)server.container_file("box"), std::runtime_error);
  // A leading zero in the index, or PUT instead of POST, matches no route and gets 404. Such
  // requests are still recorded, with an empty route.
  EXPECT_EQ(status_of(client.Post("/api/box/box/chunks/01", "frame 1", "application/octet-stream")),
            404);
  EXPECT_EQ(status_of(client.Put(chunk_path("box", 1), "frame 1", "application/octet-stream")),
            404);

  const auto stored = server.box("box");
  ASSERT_EQ(stored->frames.size(), 1u);
  EXPECT_EQ(text_of(stored->frames.at(0)), "frame 0");
  EXPECT_EQ(client.Get(chunk_path("box", 0))->body, "frame 0");
  const std::vector<RequestRecord> records = server.requests();
  // Ten records: the six POSTs and one GET above, the two unrouted requests, and the final GET;
  // container_file sends no request.
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[8].method, "PUT");
  EXPECT_FALSE(records[8].route.has_value());
}

TEST(BoxServer, AnswersScriptedStatusesInOrderBeforeStoring) {
  BoxServer server;
  httplib::Client client(server.base_url());
  server.add_box("box", manifest_only({"frame 0", "frame 1"}));
  // Index 1 has its own queue besides the any-index queue. The first three posts show that index 1
  // takes from its own queue first, while index 0 falls to the any-index one.
  server.script(BoxRoute::ChunkPost, 1, {BoxFault::answer(503), BoxFault::answer(429)});
  server.script(BoxRoute::ChunkPost, {BoxFault::answer(500)});
  server.script(BoxRoute::ManifestGet, {BoxFault::answer(410)});

  EXPECT_EQ(post_frame(client, "box", 1, "frame 1"), 503);
  EXPECT_EQ(post_frame(client, "box", 0, "frame 0"), 500);  // scripted for any index
  EXPECT_EQ(post_frame(client, "box", 1, "frame 1"), 429);
  // A scripted answer replaces normal handling, so none of the three faulted posts stored a frame.
  EXPECT_EQ(server.box("box")->frames.size(), 0u);
  EXPECT_EQ(post_frame(client, "box", 1, "frame 1"), 201);
  EXPECT_EQ(post_frame(client, "box", 0, "frame 0"), 201);
  EXPECT_EQ(status_of(client.Get(manifest_path("box"))), 410);
  EXPECT_EQ(status_of(client.Get(manifest_path("box"))), 200);
  // unused_faults counts queued faults not yet taken; zero means every scripted fault was used.
  EXPECT_EQ(server.unused_faults(), 0u);

  std::vector<int> statuses;
  // The faulted attempts are recorded with their scripted statuses, next to the real 201.
  for (const RequestRecord& record : server.requests(BoxRoute::ChunkPost, 1)) {
    statuses.push_back(record.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 429, 201}));
}

TEST(BoxServer, ReplacesCutsAndDelaysDownloadBodies) {
  BoxServer server;
  httplib::Client client(server.base_url());
  const std::string id = server.add_box(three_chunk_container());
  const std::string frame = text_of(server.box(id)->frames.at(1));
  // The next four GETs of chunk 1 take these faults in order: a substituted body, a body cut
  // short, the real body held back 300 ms, and a 410 sent after 300 ms.
  server.script(BoxRoute::ChunkGet, 1,
                {BoxFault::replace_body("short"), BoxFault::cut_body(1000),
                 BoxFault::delayed(300ms), BoxFault::answer(410).after(300ms)});

  EXPECT_EQ(client.Get(chunk_path(id, 1))->body, "short");
  const auto cut = client.Get(chunk_path(id, 1));
  // The cut body reaches httplib as a read error, not as a short response.
  EXPECT_FALSE(cut);
  EXPECT_EQ(cut.error(), httplib::Error::Read);
  // Timing starts after the first two faults, so the 600 ms covers only the two 300 ms waits.
  const auto late = BoxClock::now();
  EXPECT_EQ(client.Get(chunk_path(id, 1))->body, frame);
  EXPECT_EQ(status_of(client.Get(chunk_path(id, 1))), 410);
  EXPECT_GE(BoxClock::now() - late, 600ms);

  const std::vector<RequestRecord> records = server.requests(BoxRoute::ChunkGet, 1);
  ASSERT_EQ(records.size(), 4u);
  // The delay shows in the record itself: answered is at least 300 ms after arrived.
  EXPECT_GE(records[2].answered - records[2].arrived, 300ms);
  EXPECT_EQ(records[3].status, 410);
  EXPECT_EQ(text_of(server.box(id)->frames.at(1)), frame);  // the stored frame is untouched
}

// Also through a client that keeps connections open and would resend a request that a
// reused connection lost without an answer: the drop must still reach it.
TEST(BoxServer, DropsTheConnectionWithoutAnswering) {
  BoxServer server;
  server.add_box("box", manifest_only({"frame 0"}));
  // The zero-delay fault answers normally but uses the first slot. The drop therefore hits the
  // second GET, which curl sends on the connection kept open from the first.
  server.script(BoxRoute::ManifestGet, {BoxFault::delayed(0ms), BoxFault::drop()});
  server.script(BoxRoute::ChunkPost, 0, {BoxFault::drop()});

  services::HttpClient curl = curl_client();
  const std::string manifest_url = server.base_url() + manifest_path("box");
  EXPECT_TRUE(curl.get(manifest_url, 1 << 20).has_value());
  const auto dropped = curl.get(manifest_url, 1 << 20);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().stage, services::HttpFailureStage::Send);
  EXPECT_TRUE(curl.get(manifest_url, 1 << 20).has_value());
  // Three records show that curl did not silently resend the dropped request as a fourth.
  EXPECT_EQ(server.requests(BoxRoute::ManifestGet).size(), 3u);

  httplib::Client client(server.base_url());
  const auto post = client.Post(chunk_path("box", 0), "frame 0", "application/octet-stream");
  EXPECT_FALSE(post);
  EXPECT_EQ(post.error(), httplib::Error::Read);
  EXPECT_TRUE(server.box("box")->frames.empty());
  // A dropped request is recorded with status 0 and stores nothing; the next post of the same
  // frame succeeds.
  EXPECT_EQ(server.requests(BoxRoute::ChunkPost, 0).front().status, 0);
  EXPECT_EQ(post_frame(client, "box", 0, "frame 0"), 201);
}

TEST(BoxServer, HandlesSixteenRequestsAtOnce) {
  constexpr std::size_t kClients = 16;
  BoxServer server;
  std::vector<std::string> frames;
  for (std::size_t index = 0; index < kClients; ++index) {
    frames.push_back("frame " + std::to_string(index));
  }
  server.add_box("box", manifest_only(frames));
  // Each of the 16 answers is held 300 ms, long enough for every post to be inside the server at
  // the same time.
  server.script(BoxRoute::ChunkPost, std::vector(kClients, BoxFault::delayed(300ms)));

  // The latch releases all threads together once each has built its client.
  std::latch start(kClients);
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (std::size_t index = 0; index < kClients; ++index) {
    clients.emplace_back([&, index] {
      httplib::Client client(server.base_url());
      start.arrive_and_wait();
      statuses[index] = post_frame(client, "box", index, frames[index]);
    });
  }
  for (std::thread& thread : clients) thread.join();

  EXPECT_EQ(statuses, std::vector<int>(kClients, 201));
  // max_in_flight keeps the peak number of requests being handled at once; in_flight is back to 0
  // after the last answer.
  EXPECT_EQ(server.max_in_flight(), kClients);
  EXPECT_EQ(server.in_flight(), 0u);
  // complete() holds once every digest in the manifest has a stored frame.
  EXPECT_TRUE(server.box("box")->complete());
}

TEST(BoxServer, ServesOverHttpsWithAThrowawayCertificate) {
  const TestCa ca("Box Server Test CA");
  const TestCertificate identity = ca.issue_for_loopback();
  BoxServer server(identity);
  const std::string id = server.add_box(three_chunk_container());
  // rfind with position 0 checks that base_url starts with the prefix.
  ASSERT_EQ(server.base_url().rfind("https://127.0.0.1:", 0), 0u);

  server.script(BoxRoute::ChunkGet, {BoxFault::drop()});

  const std::string roots = ca.pem();
  services::HttpClient curl = curl_client(roots);
  const std::string url = server.base_url() + chunk_path(id, 2);
  // The first GET of chunk 2 is dropped and reported at the send stage; the repeat succeeds over
  // TLS and returns the stored frame.
  const auto dropped = curl.get(url, 1 << 21);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().stage, services::HttpFailureStage::Send);
  const auto frame = curl.get(url, 1 << 21);
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(frame->status, 200);
  EXPECT_EQ(frame->body, text_of(server.box(id)->frames.at(2)));
}

}  // namespace
}  // namespace lumra::testing_support
