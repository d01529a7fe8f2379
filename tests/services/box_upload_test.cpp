// Box uploads against the loopback box service: what reaches the service, in what form
// and order, with what retries and concurrency, and what the caller is told.
#include "services/transfer/box_upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumra/core/container/decoder.h"
#include "support/box_server.h"
#include "support/connect_proxy.h"
#include "support/content.h"
#include "support/recording_events.h"
#include "support/scoped_environment.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::BoxClock;
using testing_support::BoxFault;
using testing_support::BoxRoute;
using testing_support::BoxServer;
using testing_support::ConnectProxy;
using testing_support::Content;
using testing_support::progress_up_to;
using testing_support::RecordingEvents;
using testing_support::RequestRecord;
using testing_support::ScopedEnvironmentVariable;
using testing_support::SilentListener;
using testing_support::SizeCase;
using testing_support::TempDir;

// Short alias for the container chunk size, used in every size calculation below.
constexpr std::size_t kChunk = core::kChunkSize;

fs::path write_file(const TempDir& dir, const std::string& name,
                    std::span<const std::uint8_t> bytes) {
  const fs::path path = dir.path() / name;
  // The temporary ofstream closes at the end of the statement, so the bytes are on disk before the
  // path is returned.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Loopback servers speak plain http; the program's own clients never do.
const HttpTrust kPlainHttp{.allow_plain_http = true};

Result<UploadResult, core::ContainerError> upload(
    const std::string& base_url, const fs::path& path, EventSink& events, bool no_compress = false,
    const std::optional<std::string>& proxy = std::nullopt, HttpTrust trust = kPlainHttp) {
  // The transfer client carries the base URL, proxy and trust. A failure to build it is returned
  // as the upload's own error, so callers see a single Result type.
  auto transfer = build_transfer_client(base_url, proxy, trust);
  if (!transfer) return unexpected(std::move(transfer.error()));
  // Passes the program's own chunk task count; the ChunkUpload tests observe at most four chunk
  // requests at once.
  return upload_to_box(path.string(), *transfer, events, kUploadChunkTasks, no_compress);
}

Result<UploadResult, core::ContainerError> upload(const BoxServer& server, const fs::path& path,
                                                  bool no_compress = false) {
  // These events are recorded and then dropped; tests that check progress use the other overload.
  RecordingEvents events;
  return upload(server.base_url(), path, events, no_compress);
}

// The stored box opened with the answer's key, as a receiver would.
core::DecodedFile open_uploaded(const BoxServer& server, const UploadResult& result) {
  // The key must decode to 32 bytes. value() throws on a bad key or a box that does not decode,
  // which is what EXPECT_NO_THROW relies on later.
  const core::Bytes key = core::base64url_decode(result.fileKeyB64url).value();
  return core::decode_container(server.container_file(result.boxId), core::AesKey(key.data(), 32))
      .value();
}

std::chrono::milliseconds gap(BoxClock::time_point from, BoxClock::time_point to) {
  // Truncates toward zero to whole milliseconds, so a gap can read up to 1 ms short.
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

// Waits a bounded time for a condition on the server's records.
bool eventually(const std::function<bool()>& condition) {
  // Polls every 10 ms for up to 20 s and returns false instead of failing, so the caller's EXPECT
  // reports the timeout.
  const auto give_up = BoxClock::now() + 20s;
  while (!condition()) {
    if (BoxClock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------

class UploadRoundTrip : public testing::TestWithParam<std::tuple<SizeCase, Content>> {};

TEST_P(UploadRoundTrip, TheStoredBoxOpensToTheOriginalBytes) {
  // Every boundary size is combined with every content kind.
  const auto& [size_case, content] = GetParam();
  const std::vector<std::uint8_t> original =
      testing_support::make_content(content, size_case.size, kChunk);
  TempDir dir;
  const fs::path path = write_file(dir, "report.bin", original);
  BoxServer server;
  RecordingEvents events;

  // Uses the events overload because the progress payloads are checked at the end.
  auto result = upload(server.base_url(), path, events);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const core::DecodedFile opened = open_uploaded(server, *result);
  EXPECT_TRUE(opened.plaintext == original);
  EXPECT_EQ(opened.header.originalFilename, "report.bin");
  EXPECT_EQ(opened.header.originalSize, original.size());

  // For the added case 5 * kChunk + 777, this is 6 chunks.
  const std::uint64_t chunks = core::chunk_count_for_size(original.size());
  EXPECT_EQ(result->chunkCount, chunks);
  EXPECT_EQ(result->compressed, opened.header.compressionAlg == "gzip");
  // Only content that begins with text is compressed, and only when the file holds more than one
  // byte.
  const bool text_first =
      content == Content::Compressible || content == Content::CompressibleThenRandom;
  EXPECT_EQ(result->compressed, text_first && original.size() > 1)
      << "chunk 0 decides: text pays for gzip, random bytes, a PNG and a byte or none do not";
  EXPECT_EQ(result->totalEncryptedSize, server.box(result->boxId)->totalEncryptedSize);
  // One POST per chunk means no chunk needed a retry; the progress payloads must end at all chunks
  // done.
  EXPECT_EQ(server.requests(BoxRoute::ChunkPost).size(), chunks);
  EXPECT_EQ(events.payloads(), progress_up_to(chunks, chunks));
}

std::vector<SizeCase> upload_sizes() {
  std::vector<SizeCase> sizes = testing_support::boundary_sizes(kChunk);
  // Six chunks, more than the four chunk requests in flight at once, so the round trip also goes
  // through queued tasks.
  sizes.push_back({"five_chunks_and_some", 5 * kChunk + 777});
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(BoundarySizes, UploadRoundTrip,
                         testing::Combine(testing::ValuesIn(upload_sizes()),
                                          testing::ValuesIn(testing_support::kAllContents)),
                         testing_support::SizeAndContentName());

TEST(BoxUpload, RequestsAndAnswerHaveTheirExactForm) {
  TempDir dir;
  const fs::path path = write_file(dir, "notes.txt", testing_support::text_content(2 * kChunk + 5));
  BoxServer server;
  RecordingEvents events;
  // Trailing slashes of the base URL never double the one before "api".
  auto result = upload(server.base_url() + "//", path, events);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  // The key is 43 unpadded base64url characters for 32 bytes (ceil(32 * 4 / 3) = 43). The token
  // length is the 10 characters of "[LUMRA-v1:", plus 24, plus 1, plus 43, plus 1, which gives 79.
  EXPECT_EQ(result->boxId.size(), 24u);
  EXPECT_EQ(result->fileKeyB64url.size(), 43u);
  EXPECT_EQ(result->token.size(), 79u);
  const auto is_base64url = [](const std::string& text) {
    return text.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
  };
  EXPECT_TRUE(is_base64url(result->boxId) && is_base64url(result->fileKeyB64url));
  EXPECT_EQ(result->token, "[LUMRA-v1:" + result->boxId + ":" + result->fileKeyB64url + "]");
  EXPECT_EQ(core::base64url_decode(result->fileKeyB64url)->size(), 32u);
  // upload_result_json writes compact JSON with the keys in this fixed order; compressed is true
  // because the file is text.
  EXPECT_EQ(upload_result_json(*result).dump(),
            R"({"boxId":")" + result->boxId + R"(","fileKeyB64url":")" + result->fileKeyB64url +
                R"(","token":")" + result->token + R"(","chunkCount":3,"totalEncryptedSize":)" +
                std::to_string(result->totalEncryptedSize) + R"(,"compressed":true})");

  const std::vector<RequestRecord> requests = server.requests();
  // Four requests: the manifest, then one POST for each of the three chunks of the 2 * kChunk + 5
  // byte file, with no retries.
  ASSERT_EQ(requests.size(), 4u);
  const RequestRecord& manifest = requests.front();
  EXPECT_EQ(manifest.route, BoxRoute::ManifestPost);
  EXPECT_EQ(manifest.path, "/api/box/" + result->boxId + "/manifest");
  EXPECT_EQ(manifest.header("Content-Type"), "application/json");
  // ordered_json::parse keeps the key order of the stored text, so the key list checks the order
  // the client sent.
  const auto body = nlohmann::ordered_json::parse(server.box(result->boxId)->manifestBody);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"outerHeaderBase64", "encryptedManifestBase64", "chunkHashes",
                                      "chunkCount", "chunkSize", "totalEncryptedSize", "ttlSec"}));
  EXPECT_EQ(body["outerHeaderBase64"].get<std::string>().size(), 28u);
  EXPECT_EQ(body["chunkCount"], 3);
  // 1'048'576 is 1 MiB, the value kChunk must have for this to pass.
  EXPECT_EQ(body["chunkSize"], 1'048'576);
  EXPECT_EQ(body["totalEncryptedSize"], result->totalEncryptedSize);
  EXPECT_EQ(body["ttlSec"], 86'400);
  // Re-dumping the parsed body gives compact output, so equality means the client sent no extra
  // whitespace.
  EXPECT_EQ(server.box(result->boxId)->manifestBody, body.dump()) << "compact JSON";

  std::vector<std::string> chunk_paths;
  for (const RequestRecord& request : requests) {
    // An empty value means the header was absent: the client sends no User-Agent and no Expect:
    // 100-continue header.
    EXPECT_EQ(request.header("User-Agent"), "") << request.path;
    EXPECT_EQ(request.header("Expect"), "") << request.path;
    if (request.route != BoxRoute::ChunkPost) continue;
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_GE(request.arrived, manifest.answered) << "no chunk before the manifest is accepted";
    chunk_paths.push_back(request.path);
  }
  // Chunks are sent concurrently and arrive in any order, so the paths are sorted before the
  // comparison.
  std::sort(chunk_paths.begin(), chunk_paths.end());
  const std::string prefix = "/api/box/" + result->boxId + "/chunks/";
  EXPECT_EQ(chunk_paths, (std::vector<std::string>{prefix + "0", prefix + "1", prefix + "2"}));
}

TEST(BoxUpload, NoCompressSendsEveryChunkPlain) {
  TempDir dir;
  const fs::path path = write_file(dir, "notes.txt", testing_support::text_content(kChunk + 10));
  BoxServer server;
  // no_compress applies even to text that would otherwise be compressed; the stored header then
  // says "none".
  auto result = upload(server, path, true);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->compressed);
  EXPECT_EQ(open_uploaded(server, *result).header.compressionAlg, "none");
}

TEST(BoxUpload, NameIsTheLastComponentOfThePath) {
  // Trailing separators and a final "." are skipped. A final ".." or no component at all gives the
  // fixed fallback file_001.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/home/user/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/home/user/folder/", "folder"},
      {"/home/user/folder//.", "folder"},
      {"./notes.txt", "notes.txt"},
      {"/home/user/..", "file_001"},
      {"..", "file_001"},
      {"/", "file_001"},
      {".", "file_001"},
      {"", "file_001"},
      {"/tmp/a\\b.txt", "b.txt"},  // sanitising takes the part after a backslash as well
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(upload_file_name(path), name) << path;
}

// ---------------------------------------------------------------------------------------
// Refusals before anything reaches the service.

TEST(BoxUpload, AFileOfMoreThan4096ChunksIsRefusedUnread) {
  TempDir dir;
  const fs::path path = dir.path() / "huge.bin";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // One byte past 4096 chunks, so the file needs 4097 chunks, as the error text says.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(4096 * kChunk + 1)),
              0);  // sparse: nothing on disk
    ::close(fd);
  }
  BoxServer server;
  const auto started = BoxClock::now();
  // The refusal comes from the size alone: it takes under a second and sends no request, so
  // nothing was read or sealed.
  auto result = upload(server, path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "file too large: file needs 4097 chunks (max 4096)");
  // Reading and sealing 4 GiB would take many seconds.
  EXPECT_LT(gap(started, BoxClock::now()), 1s);
  EXPECT_TRUE(server.requests().empty());
}

TEST(BoxUpload, OnlyARegularFileIsRead) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  // A FIFO, a directory, a character device and a missing path; each must be refused quickly.
  const std::pair<fs::path, std::string_view> refused[] = {
      {fifo, "I/O error: not a regular file"},  // an open without a writer must not block
      {dir.path() / "folder", "I/O error: not a regular file"},
      {"/dev/zero", "I/O error: not a regular file"},  // would never end
      {dir.path() / "missing", "I/O error: No such file or directory (os error 2)"},
  };
  // Should an open of the FIFO ever wait for a writer again, this writer comes by after a
  // while, so that the test fails instead of hanging.
  const std::jthread watchdog([&fifo](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // wait_for with the stop token returns early when the jthread is stopped at the end of the
    // test. The predicate never holds, so only a 5 s timeout falls through to open the writer.
    if (never.wait_for(lock, stop, 5s, [] { return false; }) || stop.stop_requested()) return;
    // Opening the write end without blocking releases a reader stuck in open; with no reader,
    // POSIX makes this open fail, hence the check.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  });
  BoxServer server;
  for (const auto& [path, text] : refused) {
    const auto started = BoxClock::now();
    auto result = upload(server, path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().message(), text) << path;
    // Each refusal is immediate, which shows that nothing waited on the FIFO or read /dev/zero.
    EXPECT_LT(gap(started, BoxClock::now()), 1s) << path;
  }
  EXPECT_TRUE(server.requests().empty());

  // A link the user chose is followed to its file.
  const std::vector<std::uint8_t> content = testing_support::random_content(1000, 3);
  // write_file returns the target path, and that path becomes the symlink's target.
  fs::create_symlink(write_file(dir, "target.bin", content), dir.path() / "link.bin");
  auto linked = upload(server, dir.path() / "link.bin");
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_TRUE(open_uploaded(server, *linked).plaintext == content);
  // The stored name is the link's own name, not the target's.
  EXPECT_EQ(open_uploaded(server, *linked).header.originalFilename, "link.bin");
}

TEST(BoxUpload, ManifestFailuresEndTheUploadBeforeAnyChunk) {
  TempDir dir;
  const fs::path path = write_file(dir, "a.bin", testing_support::random_content(kChunk + 1, 1));
  struct Case {
    BoxFault fault;
    std::string text;
  };
  // Each case gets a fresh server. The message carries the status code and its standard reason, or
  // "<unknown status code>" for a code without one, such as 599.
  const Case cases[] = {
      {BoxFault::answer(503), "network error: manifest HTTP 503 Service Unavailable"},
      {BoxFault::answer(409), "network error: manifest HTTP 409 Conflict"},
      {BoxFault::answer(599), "network error: manifest HTTP 599 <unknown status code>"},
      // 204 accepts the manifest (the fault stores nothing, so the service then knows no box).
      {BoxFault::answer(204), "network error: chunk #0 HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    BoxServer server;
    server.script(BoxRoute::ManifestPost, {c.fault});
    auto result = upload(server, path);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_EQ(server.requests(BoxRoute::ManifestPost).size(), 1u)
        << "the manifest is never retried";
  }

  RecordingEvents events;
  // An unreachable origin and an empty base URL both fail with a description after the prefix, and
  // no progress event is sent.
  for (const std::string& base : {testing_support::unreachable_origin(), std::string()}) {
    auto unsent = upload(base, path, events);
    ASSERT_FALSE(unsent.has_value()) << base;
    EXPECT_TRUE(unsent.error().message().starts_with("network error: "))
        << unsent.error().message();
    EXPECT_GT(unsent.error().message().size(), std::string("network error: ").size());
  }
  EXPECT_TRUE(events.events().empty());
}

// A redirected manifest or chunk is a failure, never followed: 301, 302 and 303 would turn
// the POST into a GET whose page passes for acceptance, 307 and 308 would store the box
// elsewhere. Here the redirects lead where the old behaviour answered success: to a box
// the other server holds (GET), or to a fresh id there (POST again).
TEST(BoxUpload, ARedirectedManifestOrChunkFailsAndIsNotFollowed) {
  TempDir dir;
  const fs::path path = write_file(dir, "a.bin", testing_support::random_content(kChunk - 100, 4));
  BoxServer elsewhere;
  const auto held = core::encode_container(testing_support::random_content(100, 5), "held.bin");
  const std::string held_id = elsewhere.add_box(*held);
  for (const int code : {301, 302, 303, 307, 308}) {
    // 307 and 308 keep the method, so they point at a fresh id for a second POST; the other codes
    // point at the held box, which would answer a GET.
    const bool keeps_post = code >= 307;
    const std::string target =
        elsewhere.base_url() + "/api/box/" + (keeps_post ? "FreshIdForTheRedirect" : held_id);
    for (const BoxRoute route : {BoxRoute::ManifestPost, BoxRoute::ChunkPost}) {
      const bool manifest = route == BoxRoute::ManifestPost;
      SCOPED_TRACE(std::to_string(code) + (manifest ? " manifest" : " chunk"));
      BoxServer server;
      server.script(route,
                    {BoxFault::redirect(code, target + (manifest ? "/manifest" : "/chunks/0"))});
      // Counting the other server's requests before and after shows whether the client went there
      // at all.
      const std::size_t elsewhere_before = elsewhere.requests().size();
      auto result = upload(server, path);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "network error: " + std::string(manifest ? "manifest" : "chunk #0") + " HTTP " +
                    http_status_text(code));
      EXPECT_EQ(elsewhere.requests().size(), elsewhere_before) << "the redirect was followed";
      EXPECT_EQ(server.requests(route).size(), 1u) << "a redirect is not retried";
    }
  }
}

// ---------------------------------------------------------------------------------------
// The chunk phase.

// A file of `chunks` chunks of random bytes, which gzip never shrinks, so sealing is fast.
fs::path random_file(const TempDir& dir, std::size_t chunks) {
  // chunks * kChunk - 100 bytes fills exactly `chunks` chunks, the last one 100 bytes short; seed
  // 9 keeps the content fixed.
  return write_file(dir, "random.bin", testing_support::random_content(chunks * kChunk - 100, 9));
}

TEST(ChunkUpload, BusyAndFailedAttemptsAreRetriedAfter400ThenAfter800Ms) {
  TempDir dir;
  const fs::path path = random_file(dir, 1);
  BoxServer server;
  // The first attempt gets 503, the second is dropped, and the third reaches normal handling; a
  // dropped attempt is recorded with status 0.
  server.script(BoxRoute::ChunkPost, 0, {BoxFault::answer(503), BoxFault::drop()});
  auto result = upload(server, path);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NO_THROW(open_uploaded(server, *result));

  const std::vector<RequestRecord> attempts = server.requests(BoxRoute::ChunkPost, 0);
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].status, 503);
  EXPECT_EQ(attempts[1].status, 0);
  EXPECT_EQ(attempts[2].status, 201);
  // Each pause runs from one attempt's answer or drop to the next attempt's arrival. The lower
  // bounds sit 5 ms under 400 and 800 to allow for millisecond truncation.
  const auto first_pause = gap(attempts[0].answered, attempts[1].arrived);
  const auto second_pause = gap(attempts[1].answered, attempts[2].arrived);
  // The upper bounds only tell the two pauses apart; a loaded machine may add to either.
  EXPECT_GE(first_pause, 395ms);
  EXPECT_LT(first_pause, 790ms);
  EXPECT_GE(second_pause, 795ms);
  EXPECT_LT(second_pause, 1590ms);
}

TEST(ChunkUpload, EachStatusIsSuccessRetryOrFailure) {
  struct Case {
    std::vector<BoxFault> faults;  // for chunk 1 of 2
    std::size_t attempts;
    std::string text;  // empty: success
  };
  // 409 counts as success without a retry. 429 and 5xx statuses are retried up to three attempts
  // in all, and the last attempt's status is reported. A drop on the last attempt is reported as
  // "chunk #1: " followed by the client's description.
  std::vector<Case> cases = {
      {{BoxFault::answer(409)}, 1, ""},
      {{BoxFault::answer(429), BoxFault::answer(500)}, 3, ""},
      {{BoxFault::answer(503), BoxFault::answer(503), BoxFault::answer(503)},
       3,
       "network error: chunk #1 HTTP 503 Service Unavailable"},
      {{BoxFault::answer(429), BoxFault::answer(502), BoxFault::answer(429)},
       3,
       "network error: chunk #1 HTTP 429 Too Many Requests"},
      {{BoxFault::answer(503), BoxFault::answer(503), BoxFault::drop()},
       3,
       "network error: chunk #1: "},
  };
  // These statuses fail at once, after a single attempt.
  for (const int status : {400, 401, 403, 404, 410, 413, 422}) {
    cases.push_back({{BoxFault::answer(status)},
                     1,
                     "network error: chunk #1 HTTP " + http_status_text(status)});
  }
  TempDir dir;
  const fs::path path = random_file(dir, 2);
  // A fresh server for each case, so scripts and records do not carry over between cases.
  for (const Case& c : cases) {
    BoxServer server;
    server.script(BoxRoute::ChunkPost, 1, c.faults);
    auto result = upload(server, path);
    EXPECT_EQ(server.requests(BoxRoute::ChunkPost, 1).size(), c.attempts) << c.text;
    if (c.text.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else if (c.text.ends_with(": ")) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().message().starts_with(c.text)) << result.error().message();
      EXPECT_GT(result.error().message().size(), c.text.size())
          << "the client's description follows";
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().message(), c.text);
    }
  }
}

TEST(ChunkUpload, NeverMoreThanFourChunkRequestsAtOnce) {
  TempDir dir;
  const fs::path path = random_file(dir, 10);
  BoxServer server;
  // Answers held long enough that a slow machine still seals four chunks while they wait.
  server.script(BoxRoute::ChunkPost, std::vector<BoxFault>(10, BoxFault::delayed(600ms)));
  auto result = upload(server, path);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(server.max_in_flight(), 4u);

  // The fifth task starts only once one of the first four has ended.
  std::vector<RequestRecord> chunks = server.requests(BoxRoute::ChunkPost);
  ASSERT_EQ(chunks.size(), 10u);
  for (const RequestRecord& request : chunks) {
    // Counts the requests running when this one arrived, this one included, so at most four may
    // overlap at any arrival.
    const auto running =
        std::count_if(chunks.begin(), chunks.end(), [&](const RequestRecord& other) {
          return other.arrived <= request.arrived && request.arrived < other.answered;
        });
    EXPECT_LE(running, 4) << request.path;
  }
}

TEST(ChunkUpload, TheFirstFailureInIndexOrderWinsAndLaterChunksAreStillSent) {
  TempDir dir;
  const fs::path path = random_file(dir, 10);
  BoxServer server;
  // Chunk 3 fails at once, chunk 1 only after its three attempts, about 1.2 s later.
  server.script(BoxRoute::ChunkPost, 1,
                {BoxFault::answer(503), BoxFault::answer(503), BoxFault::answer(503)});
  server.script(BoxRoute::ChunkPost, 3, {BoxFault::answer(404)});
  RecordingEvents events;
  auto result = upload(server.base_url(), path, events);
  ASSERT_FALSE(result.has_value());
  // The reported error is chunk 1's, the lowest failing index, even though chunk 3's 404 came
  // first.
  EXPECT_EQ(result.error().message(), "network error: chunk #1 HTTP 503 Service Unavailable");
  // Progress stops at the first index not yet done: only chunk 0 is counted, out of 10.
  EXPECT_EQ(events.payloads(), progress_up_to(1, 10));

  // Polls instead of checking once, and requires a request for every index from 0 to 9.
  EXPECT_TRUE(eventually([&] {
    for (std::uint64_t index = 0; index < 10; ++index) {
      if (server.requests(BoxRoute::ChunkPost, index).empty()) return false;
    }
    return true;
  })) << "every chunk is sent, whatever happened to an earlier one";
}

TEST(ChunkUpload, AFailingChunkZeroSendsNoProgressAtAll) {
  TempDir dir;
  const fs::path path = random_file(dir, 6);
  BoxServer server;
  // 403 is not retried, so chunk 0 fails at once and no progress is sent; the other five chunks
  // still reach the server.
  server.script(BoxRoute::ChunkPost, 0, {BoxFault::answer(403)});
  RecordingEvents events;
  auto result = upload(server.base_url(), path, events);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "network error: chunk #0 HTTP 403 Forbidden");
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(eventually([&] { return server.requests(BoxRoute::ChunkPost).size() == 6; }));
}

TEST(ChunkUpload, ProgressCountsInIndexOrderBehindASlowChunk) {
  TempDir dir;
  const fs::path path = random_file(dir, 6);
  BoxServer server;
  // Chunk 0's answer is held 600 ms while chunks 1 to 5 finish.
  server.script(BoxRoute::ChunkPost, 0, {BoxFault::delayed(600ms)});
  RecordingEvents events;
  auto result = upload(server.base_url(), path, events);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(events.payloads(), progress_up_to(6, 6));
  // Every event uses the same event name.
  for (const RecordingEvents::Event& event : events.events())
    EXPECT_EQ(event.name, "lumra-upload-progress");

  const RequestRecord slow = server.requests(BoxRoute::ChunkPost, 0).front();
  const std::vector<RecordingEvents::Event> sent = events.events();
  // Progress is sent in index order, so nothing goes out before chunk 0 is answered. The five
  // waiting counts then follow within 400 ms.
  EXPECT_GE(sent.front().sent, slow.answered)
      << "chunks 1 to 5 finished first, but are counted after 0";
  EXPECT_LT(gap(sent.front().sent, sent.back().sent), 400ms) << "then all at once";
}

// The manifest announces the frames of the file as it was first read; a frame sealed from
// changed bytes would make a box that nobody can open.
TEST(ChunkUpload, AFileChangedDuringTheUploadFailsInsteadOfSendingAnUnopenableBox) {
  TempDir dir;
  const fs::path path = random_file(dir, 3);
  BoxServer server;
  // Holding the manifest answer 500 ms leaves time to change the file after the manifest was built
  // and before the chunks are read again.
  server.script(BoxRoute::ManifestPost, {BoxFault::delayed(500ms)});
  RecordingEvents events;
  auto pending =
      std::async(std::launch::async, [&] { return upload(server.base_url(), path, events); });

  // Waits until the manifest POST, which carries the digests of the bytes first read, has reached
  // the server.
  ASSERT_TRUE(eventually([&] { return !server.requests(BoxRoute::ManifestPost).empty(); }));
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Offset kChunk + 10 lies inside chunk 1, so chunk 0 still matches its digest and is uploaded.
    file.seekp(static_cast<std::streamoff>(kChunk + 10));
    file.write("changed", 7);
  }
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "I/O error: file changed during upload (chunk #1)");
  // Chunk 0 was counted before chunk 1 failed, so progress reaches 1 of 3.
  EXPECT_EQ(events.payloads(), progress_up_to(1, 3));
  EXPECT_TRUE(server.requests(BoxRoute::ChunkPost, 1).empty()) << "the changed frame is never sent";
}

// ---------------------------------------------------------------------------------------
// Proxies.

// Without a proxy argument the environment's proxy for the scheme is used: lower-case
// http_proxy for http (libcurl ignores HTTP_PROXY), HTTPS_PROXY or https_proxy for https.
class UploadProxy : public testing::Test {
 protected:
  // Clears the proxy and no-proxy variables that could route requests to the loopback server
  // another way. Members are built in declaration order, so these are cleared before anything else
  // in the fixture.
  ScopedEnvironmentVariable no_proxy_{"no_proxy", std::nullopt};
  ScopedEnvironmentVariable no_proxy_upper_{"NO_PROXY", std::nullopt};
  ScopedEnvironmentVariable all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnvironmentVariable all_proxy_lower_{"all_proxy", std::nullopt};
  ScopedEnvironmentVariable https_proxy_{"https_proxy", std::nullopt};
  TempDir dir;
  // kChunk + 5 random bytes make a file of two chunks.
  std::vector<std::uint8_t> content = testing_support::random_content(kChunk + 5, 4);
  fs::path path = write_file(dir, "sent.bin", content);

  // The CONNECT lines a proxy should have seen for an upload of this two-chunk file:
  // the box server takes one request per connection.
  static std::vector<std::string> tunnels_to(const BoxServer& server) {
    const std::string origin = server.base_url();
    return std::vector<std::string>(3, "CONNECT " + origin.substr(origin.find("127.0.0.1")));
  }
};

TEST_F(UploadProxy, EnvironmentProxyForHttpIsUsed) {
  BoxServer server;
  // The SOCKS5 proxy records its tunnels in the same CONNECT form, so tunnels_to applies to it
  // too.
  ConnectProxy socks(ConnectProxy::Mode::Tunnel, ConnectProxy::Protocol::Socks5);
  const ScopedEnvironmentVariable http_proxy("http_proxy", socks.url());
  RecordingEvents events;
  auto result = upload(server.base_url(), path, events);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(open_uploaded(server, *result).plaintext == content);
  EXPECT_EQ(socks.connect_lines(), tunnels_to(server));
}

TEST_F(UploadProxy, EnvironmentProxyForHttpsIsUsedAndAnExplicitSchemeLessOneIsHttp) {
  const testing_support::TestCa ca("Lumra Upload Test CA");
  const std::string roots = ca.pem();
  const HttpTrust trust{.roots_pem = roots};
  // The server presents a loopback certificate from this CA, which only the trust's roots_pem
  // vouches for.
  BoxServer server(ca.issue_for_loopback());
  RecordingEvents events;
  {
    ConnectProxy proxy(ConnectProxy::Mode::Tunnel);
    // Upper-case HTTPS_PROXY is used for https; the fixture cleared lower-case https_proxy, so
    // only this one is set.
    const ScopedEnvironmentVariable https_proxy("HTTPS_PROXY", proxy.url());
    auto result = upload(server.base_url(), path, events, false, std::nullopt, trust);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(proxy.connect_lines().size(), 3u);
  }
  {
    ConnectProxy proxy(ConnectProxy::Mode::Tunnel);
    // Host and port only, with no scheme; the three CONNECT lines show it was used as an HTTP
    // proxy.
    const std::string scheme_less = "127.0.0.1:" + std::to_string(proxy.port());
    auto result = upload(server.base_url(), path, events, false, scheme_less, trust);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(proxy.connect_lines().size(), 3u);
  }
}

TEST_F(UploadProxy, AnExplicitProxyIsTheOnlyWayOutWhateverTheEnvironmentSays) {
  BoxServer server;
  // Set as the environment's proxy; was_contacted at the end tells whether any request went to it.
  SilentListener environment_proxy;
  const ScopedEnvironmentVariable http_proxy("http_proxy", environment_proxy.url("http"));
  const ScopedEnvironmentVariable all_proxy("ALL_PROXY", environment_proxy.url("http"));
  // Would send every request around a proxy taken from the environment.
  const ScopedEnvironmentVariable no_proxy("NO_PROXY", "127.0.0.1,localhost");
  RecordingEvents events;
  {
    ConnectProxy socks(ConnectProxy::Mode::Tunnel, ConnectProxy::Protocol::Socks5);
    auto result = upload(server.base_url(), path, events, false, socks.url());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(open_uploaded(server, *result).plaintext == content);
    EXPECT_EQ(socks.connect_lines(), tunnels_to(server));
  }
  {
    ConnectProxy refusing(ConnectProxy::Mode::Refuse, ConnectProxy::Protocol::Socks5);
    // Counts the records before this upload, to show that nothing arrives through or around the
    // refusing proxy.
    const std::size_t seen_before = server.requests().size();
    auto result = upload(server.base_url(), path, events, false, refusing.url());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("network error: "))
        << result.error().message();
    // One CONNECT, then failure, since the manifest is never retried.
    EXPECT_EQ(refusing.connect_lines().size(), 1u);
    EXPECT_EQ(server.requests().size(), seen_before) << "no way around a refusing proxy";
  }
  EXPECT_FALSE(environment_proxy.was_contacted());

  // An empty explicit proxy is rejected as a bad scheme rather than read as "no proxy".
  auto invalid = upload(server.base_url(), path, events, false, std::string());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "network error: invalid proxy: Bad scheme");
}

}  // namespace
}  // namespace lumra::services
