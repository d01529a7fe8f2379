// Box downloads against the loopback box service: what is saved, under what name, what a
// hostile or failing service leaves behind (nothing), and what the caller is told.
#include "services/transfer/box_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/container/inner_header.h"
#include "lumra/core/engine/live_temporaries.h"
#include "lumra/core/engine/staged_file.h"
#include "lumra/core/safety/filename.h"
#include "services/transfer/box_upload.h"
#include "services/vault/layout.h"
#include "support/box_server.h"
#include "support/container_parts.h"
#include "support/content.h"
#include "support/exfat_mount.h"
#include "support/failing_folder_sync.h"
#include "support/folder_contents.h"
#include "support/recording_events.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace lumra::services {
namespace {

namespace fs = std::filesystem;
using core::ContainerError;
using Kind = ContainerError::Kind;
using testing_support::BoxFault;
using testing_support::BoxRoute;
using testing_support::BoxServer;
using testing_support::Content;
using testing_support::names_in;
using testing_support::progress_up_to;
using testing_support::RecordingEvents;
using testing_support::SizeCase;
using testing_support::TempDir;

constexpr std::size_t kChunk = core::kChunkSize;

// Loopback servers speak plain http; the program's own clients never do.
TransferClient loopback_client(const BoxServer& server) {
  return build_transfer_client(server.base_url(), std::nullopt, {.allow_plain_http = true}).value();
}

Result<DownloadResult, ContainerError> download(const BoxServer& server, std::string_view box_id,
                                                const core::SecretBytes& key,
                                                const fs::path& folder, RecordingEvents& events) {
  return download_from_box(loopback_client(server),
                           core::AesKey(key.span().data(), core::kAesKeyBytes), events, box_id,
                           folder);
}

struct Box {
  std::string id;
  core::SecretBytes key;
  std::vector<core::Bytes> frames;
};

Box add_box(BoxServer& server, std::span<const std::uint8_t> content, std::string_view name) {
  core::EncodedContainer container = core::encode_container(content, name).value();
  std::string id = server.add_box(container);
  return {std::move(id), std::move(container.fileKey), std::move(container.frames)};
}

std::string file_text(const fs::path& path) {
  return testing_support::read_file(path);
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---------------------------------------------------------------------------------------

class DownloadRoundTrip : public testing::TestWithParam<std::tuple<SizeCase, Content>> {};

TEST_P(DownloadRoundTrip, AnUploadedFileComesBackByteForByte) {
  const auto& [size_case, content] = GetParam();
  const std::vector<std::uint8_t> original =
      testing_support::make_content(content, size_case.size, kChunk);
  TempDir source;
  TempDir dest;
  testing_support::write_file(source.path() / "report.bin", text_of(original));
  BoxServer server;
  RecordingEvents upload_events;
  const auto uploaded =
      upload_to_box((source.path() / "report.bin").string(), loopback_client(server), upload_events,
                    kUploadChunkTasks, false);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message();
  const core::SecretBytes key(core::base64url_decode(uploaded->fileKeyB64url).value());

  RecordingEvents events;
  const auto result = download(server, uploaded->boxId, key, dest.path(), events);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->filename, "report.bin");
  EXPECT_EQ(result->originalSize, original.size());
  EXPECT_FALSE(result->executable);
  EXPECT_EQ(names_in(dest.path()), std::vector<std::string>{"report.bin"}) << "no part file left";
  EXPECT_TRUE(file_text(dest.path() / "report.bin") == text_of(original));
  const std::uint64_t chunks = core::chunk_count_for_size(original.size());
  EXPECT_EQ(events.payloads(), progress_up_to(chunks, chunks));
  for (const auto& event : events.events()) EXPECT_EQ(event.name, "lumra-download-progress");
  EXPECT_EQ(server.requests(BoxRoute::ChunkGet).size(), chunks) << "one request per frame";
}

std::vector<SizeCase> download_sizes() {
  std::vector<SizeCase> sizes = testing_support::boundary_sizes(kChunk);
  sizes.push_back({"four_chunks_and_some", 4 * kChunk + 777});
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(BoundarySizes, DownloadRoundTrip,
                         testing::Combine(testing::ValuesIn(download_sizes()),
                                          testing::ValuesIn(testing_support::kAllContents)),
                         testing_support::SizeAndContentName());

// Passes every event on after a pause, so that a download's frames arrive faster than
// its chunks are taken and any frame it may hold beyond its bound is asked for. The pause
// is long beside a frame's fetch even on a loaded machine, where the fetcher must still
// fill the window for the fewest frames a box keeps under way to be seen.
// Sends each event only once the download has asked for as many frames as `held` allows
// beside the events sent so far, or for all of them, and then a while later, so that a
// window that fills shows however loaded the machine is, and one wider than `held` has
// time to show too. Where the frames never come, it stops waiting, and the count falls short.
class WindowFillingEvents final : public EventSink {
 public:
  WindowFillingEvents(RecordingEvents& events, const BoxServer& server, std::string box_id,
                      std::size_t frames, std::size_t held)
      : events_(events), server_(server), box_id_(std::move(box_id)), frames_(frames),
        held_(held) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    const std::size_t wanted = std::min(frames_, sent_ + held_);
    while (!given_up_ && asked_for() < wanted) {
      if (std::chrono::steady_clock::now() >= deadline_) given_up_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ++sent_;
    events_.emit(name, payload);
  }

 private:
  std::size_t asked_for() const {
    const auto asked = server_.requests(BoxRoute::ChunkGet);
    return static_cast<std::size_t>(std::count_if(
        asked.begin(), asked.end(), [&](const auto& request) { return request.box_id == box_id_; }));
  }

  RecordingEvents& events_;
  const BoxServer& server_;
  const std::string box_id_;
  const std::size_t frames_;
  const std::size_t held_;
  std::size_t sent_ = 0;
  bool given_up_ = false;
  const std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
};

// A frame is held from its request until its chunk was written, which the chunk's
// progress event follows: the frames held when frame j is asked for are j + 1 less the
// events sent before that. Held frames times the room each takes (its frame and, for
// gzip, the chunk it inflates to) stay within the download's bound for the largest
// chunks and frames the format allows, and the held-back events let the frames fill that bound:
// as many are held at once as it has room for, so a window narrower or wider than its
// bytes shows. Well-compressed frames of the largest chunks take little room beside their
// chunks, and a box of them keeps five under way, one arriving, two inflating, one hashed
// and one written, so that the writer does not wait for a chunk to be inflated; a box of
// random ones two (gzip) or five (stored).
TEST(BoxDownload, BoxesOfTheLargestChunksHoldFewFramesAtOnce) {
  struct Case {
    std::string name;
    Content content;
    bool gzip;
    std::size_t held;
  };
  const Case cases[] = {{"random_gzip", Content::Random, true, 2},
                        {"random_stored", Content::Random, false, 5},
                        {"compressible_gzip", Content::Compressible, true, 5}};
  BoxServer server;
  for (const Case& box : cases) {
    SCOPED_TRACE(box.name);
    const std::uint64_t chunk_size = core::kMaxChunkSize;
    const auto content = testing_support::make_content(box.content, 8 * chunk_size + 1234, kChunk);
    const testing_support::ContainerParts parts =
        testing_support::seal_in_chunks_of(content, chunk_size, box.gzip);
    const auto headers = testing_support::seal_header_json(
        parts.aes_key(), core::write_inner_header_json(parts.header), box.gzip,
        parts.frames_total());
    server.add_box(box.name, testing_support::stored_box(headers.outer, headers.sealed,
                                                         parts.frames, chunk_size));
    const std::uint64_t largest_frame =
        *std::max_element(parts.header.chunkFrameSizes.begin(), parts.header.chunkFrameSizes.end());
    if (box.content == Content::Random) {
      ASSERT_GT(largest_frame, chunk_size) << "frames near the largest allowed";
    }

    TempDir dir;
    RecordingEvents events;
    WindowFillingEvents slow(events, server, box.name, parts.frames.size(), box.held);
    const auto result =
        download_from_box(loopback_client(server), parts.aes_key(), slow, box.name, dir.path());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(testing_support::read_file(dir.path() / result->filename) == text_of(content));

    const auto sent = events.events();
    std::size_t most_held = 0;
    for (const auto& request : server.requests(BoxRoute::ChunkGet)) {
      if (request.box_id != box.name) continue;
      const auto taken = static_cast<std::uint64_t>(
          std::count_if(sent.begin(), sent.end(),
                        [&](const auto& event) { return event.sent < request.arrived; }));
      most_held = std::max(most_held, static_cast<std::size_t>(*request.index + 1 - taken));
    }
    const std::uint64_t room = largest_frame + (box.gzip ? chunk_size : 0);
    EXPECT_EQ(kDownloadWindowBytes / room, box.held) << "the room the window has";
    EXPECT_EQ(most_held, box.held) << most_held << " frames held at once";
  }
}

TEST(BoxDownload, ResultJsonHasItsKeysInOrderAndFlagsProgramFiles) {
  TempDir dest;
  BoxServer server;
  const Box box = add_box(server, testing_support::text_content(300), "install.sh");
  RecordingEvents events;
  const auto result = download(server, box.id, box.key, dest.path(), events);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->executable) << "saved all the same, but flagged";
  EXPECT_EQ(download_result_json(*result).dump(), R"({"filename":"install.sh","mime":")" +
                                                      result->mime +
                                                      R"(","originalSize":300,"executable":true})");
  EXPECT_EQ(names_in(dest.path()), std::vector<std::string>{"install.sh"});
}

// A box of three frames whose headers claim a whole-file digest that its content lacks.
Box add_box_with_wrong_file_hash(BoxServer& server, std::span<const std::uint8_t> content) {
  core::EncodedContainer container = core::encode_container(content, "report.bin").value();
  core::InnerHeader lying = container.header;
  lying.fileRootHash[0] = lying.fileRootHash[0] == '0' ? '1' : '0';
  const core::AesKey key(container.fileKey.span().data(), core::kAesKeyBytes);
  core::Bytes sealed = core::seal_inner_header(key, container.outerHeader, lying).value();
  std::string id = core::base64url_encode(core::random_bytes(18));
  server.add_box(id, testing_support::stored_box(container.outerHeader, std::move(sealed),
                                                 container.frames, container.header.chunkSize));
  return {std::move(id), std::move(container.fileKey), std::move(container.frames)};
}

struct FailureCase {
  std::string name;
  std::uint64_t failing_chunk;                  // events for the chunks before it arrive
  std::function<BoxFault(const Box&)> fault;    // for that chunk; none: the box itself lies
  std::function<std::string(const Box&)> text;  // what the caller is told
};

void PrintTo(const FailureCase& failure, std::ostream* out) {
  *out << failure.name;
}

class DownloadFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DownloadFailure, LeavesNoFileBehind) {
  const FailureCase& failure = GetParam();
  const std::vector<std::uint8_t> content = testing_support::random_content(2 * kChunk + 99, 7);
  TempDir dest;
  BoxServer server;
  const Box box = failure.fault ? add_box(server, content, "report.bin")
                                : add_box_with_wrong_file_hash(server, content);
  if (failure.fault) {
    server.script(BoxRoute::ChunkGet, failure.failing_chunk, {failure.fault(box)});
  }
  RecordingEvents events;
  const auto result = download(server, box.id, box.key, dest.path(), events);
  ASSERT_FALSE(result.has_value());
  // A cut body is told in the HTTP client's own words, so only its start is fixed.
  EXPECT_THAT(result.error().message(), testing::StartsWith(failure.text(box)));
  EXPECT_TRUE(names_in(dest.path()).empty()) << "nothing is left, hidden entries included";
  EXPECT_EQ(events.payloads(), progress_up_to(failure.failing_chunk, 3));
  EXPECT_EQ(server.requests(BoxRoute::ChunkGet).size(),
            std::min<std::uint64_t>(failure.failing_chunk + 1, 3))
      << "no request follows a failure, none is repeated";
}

core::Bytes flipped(core::Bytes frame) {
  frame[frame.size() / 2] ^= 0x01;
  return frame;
}

const std::string kRootMismatch = ContainerError::plain(Kind::RootHashMismatch).message();

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFailure,
    testing::Values(
        FailureCase{
            "corrupted_frame", 1,
            [](const Box& box) { return BoxFault::replace_body(text_of(flipped(box.frames[1]))); },
            [](const Box&) { return ContainerError::chunk(Kind::HashMismatch, 1).message(); }},
        FailureCase{"wrong_file_hash", 3, nullptr, [](const Box&) { return kRootMismatch; }},
        FailureCase{"gone", 1, [](const Box&) { return BoxFault::answer(410); },
                    [](const Box&) { return std::string("chunk 1 corrupted on server (410)"); }},
        FailureCase{"server_error", 2, [](const Box&) { return BoxFault::answer(503); },
                    [](const Box&) {
                      return std::string("network error: chunk #2 HTTP 503 Service Unavailable");
                    }},
        FailureCase{"truncated_body", 1, [](const Box&) { return BoxFault::cut_body(1000); },
                    [](const Box&) { return std::string("network error: transfer closed with "); }},
        FailureCase{"oversized_body", 1,
                    [](const Box& box) {
                      return BoxFault::replace_body(text_of(box.frames[1]) +
                                                    std::string(8 * kChunk, 'x'));
                    },
                    [](const Box& box) {
                      return "network error: chunk #1 larger than its frame size of " +
                             std::to_string(box.frames[1].size()) + " bytes";
                    }}),
    [](const auto& test) { return test.param.name; });

TEST(BoxDownload, NameCollisionsInTheInboxGetNumbers) {
  TempDir home;
  const testing_support::ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  ASSERT_TRUE(ensure_vault_layout(vault_root_dir()).has_value());
  const fs::path inbox = vault_root_dir() / kInboxFolder;
  BoxServer server;
  const std::vector<std::uint8_t> content = testing_support::text_content(5000);
  const Box box = add_box(server, content, "report.txt");

  std::vector<std::string> saved;
  for (int round = 0; round < 3; ++round) {
    RecordingEvents events;
    const auto result = download(server, box.id, box.key, inbox, events);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    saved.push_back(result->filename);
  }
  EXPECT_EQ(saved, (std::vector<std::string>{"report.txt", "report (1).txt", "report (2).txt"}));
  EXPECT_EQ(names_in(inbox),
            (std::vector<std::string>{"report (1).txt", "report (2).txt", "report.txt"}));
  for (const std::string& name : saved) EXPECT_TRUE(file_text(inbox / name) == text_of(content));
}

// What an earlier run or someone else left in the folder is neither in the way nor the
// download's to touch: a stale part file stays as it was, and a link planted at the final
// name keeps its name and is not written through.
TEST(BoxDownload, LeftoversInTheFolderNeitherStopTheDownloadNorAreTouched) {
  TempDir dest;
  TempDir elsewhere;
  const fs::path target = elsewhere.path() / "precious.txt";
  testing_support::write_file(dest.path() / "report.bin.lumra.part", "half of an earlier try");
  fs::create_symlink(target, dest.path() / "report.bin");
  BoxServer server;
  const std::vector<std::uint8_t> content = testing_support::text_content(5000);
  const Box box = add_box(server, content, "report.bin");

  RecordingEvents events;
  const auto result = download(server, box.id, box.key, dest.path(), events);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->filename, "report (1).bin");
  EXPECT_TRUE(file_text(dest.path() / "report (1).bin") == text_of(content));
  EXPECT_EQ(file_text(dest.path() / "report.bin.lumra.part"), "half of an earlier try");
  EXPECT_FALSE(fs::exists(target)) << "the planted link was written through";
  EXPECT_EQ(names_in(dest.path()),
            (std::vector<std::string>{"report (1).bin", "report.bin", "report.bin.lumra.part"}));
}

// While frames arrive, the plaintext has no name a user would open, and what name it has
// is readable by the user alone, as is the saved file, whatever the umask allows.
TEST(BoxDownload, PartialOutputIsUnseenAndTheSavedFileIsTheUsersAlone) {
  TempDir dest;
  BoxServer server;
  const Box box = add_box(server, testing_support::random_content(2 * kChunk, 3), "report.bin");
  server.script(BoxRoute::ChunkGet, 1, {BoxFault::delayed(std::chrono::milliseconds(300))});
  const mode_t previous = ::umask(0);
  RecordingEvents events;
  std::map<std::string, mode_t> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      // Once the last frame was written, the saved file may take its name.
      const bool whole = events.events().size() == 2;
      for (const std::string& name : names_in(dest.path())) {
        struct stat status {};
        if (whole && name == "report.bin") continue;
        if (::lstat((dest.path() / name).c_str(), &status) == 0)
          seen.emplace(name, status.st_mode & 0777);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto result = download(server, box.id, box.key, dest.path(), events);
  done = true;
  watcher.join();
  ::umask(previous);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  for (const auto& [name, mode] : seen) {
    EXPECT_TRUE(name.starts_with(".lumra-")) << name;
    EXPECT_EQ(mode, 0600u) << name;
  }
  struct stat saved {};
  ASSERT_EQ(::stat((dest.path() / "report.bin").c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 0777, 0600u);
}

// A name at the file-name limit is saved as it is, and its numbered alternative is cut to
// fit.
TEST(BoxDownload, ANameOfTheFullLengthIsSavedAndNumbered) {
  const std::string name = std::string(251, 'a') + ".txt";
  ASSERT_EQ(core::sanitize_filename(name), name);
  TempDir dest;
  BoxServer server;
  const std::vector<std::uint8_t> content = testing_support::text_content(700);
  const Box box = add_box(server, content, name);
  std::vector<std::string> saved;
  for (int round = 0; round < 2; ++round) {
    RecordingEvents events;
    const auto result = download(server, box.id, box.key, dest.path(), events);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    saved.push_back(result->filename);
    EXPECT_TRUE(file_text(dest.path() / result->filename) == text_of(content));
  }
  const std::string numbered = std::string(247, 'a') + " (1).txt";
  EXPECT_EQ(saved, (std::vector<std::string>{name, numbered}));
  EXPECT_EQ(names_in(dest.path()), (std::vector<std::string>{numbered, name}));
}

// A whole, verified download is not thrown away because it cannot take a name: it is kept
// under a visible name of its own, numbered when that is taken too, which the start-up
// sweep of leftovers passes by; and the error says where.
TEST(BoxDownload, AVerifiedFileThatCannotBeNamedIsKeptAndTheErrorSaysWhere) {
  TempDir dest;
  testing_support::write_file(dest.path() / "a.txt", "");
  for (int n = 1; n <= 9999; ++n)
    testing_support::write_file(dest.path() / ("a (" + std::to_string(n) + ").txt"), "");
  BoxServer server;
  const std::vector<std::uint8_t> content = testing_support::text_content(3000);
  const Box box = add_box(server, content, "a.txt");
  const std::string collisions = "I/O error: too many filename collisions; ";

  for (const char* kept_name : {"a.txt.lumra-download", "a (1).txt.lumra-download"}) {
    RecordingEvents events;
    const auto kept = download(server, box.id, box.key, dest.path(), events);
    ASSERT_FALSE(kept.has_value());
    const fs::path kept_path = dest.path() / kept_name;
    EXPECT_EQ(kept.error().message(),
              collisions + "the verified file was kept as " + kept_path.string());
    EXPECT_TRUE(file_text(kept_path) == text_of(content));
  }
  core::remove_leftovers(dest.path(), core::TemporaryKind::File, core::StagedFile::is_hidden_name);
  EXPECT_EQ(names_in(dest.path()).size(), 10002u);
  EXPECT_TRUE(fs::exists(dest.path() / "a (1).txt.lumra-download"));
}

// A folder that cannot be synced once the file has its name fails the download: the name
// may not survive a power cut. The verified file stays, and the error says where.
TEST(BoxDownload, AFolderThatCannotBeSyncedFailsTheDownloadAndSaysWhereTheFileIs) {
  TempDir dest;
  BoxServer server;
  const std::vector<std::uint8_t> content = testing_support::random_content(kChunk + 10, 3);
  const Box box = add_box(server, content, "report.bin");
  RecordingEvents events;
  const auto result = [&] {
    const testing_support::FailingFolderSync failing(dest.path());
    return download(server, box.id, box.key, dest.path(), events);
  }();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "I/O error: the folder could not be synced: Input/output error (os error 5); the "
            "verified file was saved as " +
                (dest.path() / "report.bin").string());
  EXPECT_TRUE(file_text(dest.path() / "report.bin") == text_of(content));
  EXPECT_EQ(names_in(dest.path()), std::vector<std::string>{"report.bin"});
}

// exFAT, as on a USB stick, has neither hard links nor unnamed files: downloads take their
// names there all the same, a stale part file is in nobody's way, and a download cut short
// leaves nothing, its hidden staged file included.
TEST(BoxDownload, SavesOnAStickWithoutHardLinks) {
  const testing_support::ExfatImage stick;
  TempDir dest;
  const std::vector<std::uint8_t> content = testing_support::random_content(2 * kChunk + 99, 5);
  const auto answer = stick.run_mounted_at(dest.path(), [&]() -> std::string {
    // Started here: the fork needs a parent with a single thread.
    BoxServer server;
    const Box box = add_box(server, content, "report.bin");
    testing_support::write_file(dest.path() / "report.bin.lumra.part", "stale");
    std::string report;
    for (int round = 0; round < 2; ++round) {
      RecordingEvents events;
      const auto result = download(server, box.id, box.key, dest.path(), events);
      if (!result) return report + "failed: " + result.error().message();
      const bool whole = file_text(dest.path() / result->filename) == text_of(content);
      report += result->filename + (whole ? " whole; " : " differs; ");
    }
    server.script(BoxRoute::ChunkGet, 1, {BoxFault::cut_body(1000)});
    RecordingEvents events;
    report += download(server, box.id, box.key, dest.path(), events) ? "cut one saved; "
                                                                     : "cut one failed; ";
    for (const std::string& name : names_in(dest.path())) report += "entry " + name + "; ";
    return report;
  });
  if (const auto why = testing_support::why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer,
            "report.bin whole; report (1).bin whole; cut one failed; entry report (1).bin; "
            "entry report.bin; entry report.bin.lumra.part; ");
}

TEST(BoxDownload, BoxIdsThatWouldRetargetTheRequestAreRefusedBeforeAnyRequest) {
  BoxServer server;
  TempDir dest;
  const core::SecretBytes key(std::vector<std::uint8_t>(32, 1));
  for (const std::string& id :
       {std::string(""), std::string("a/b"), std::string(".."), std::string("../x"),
        std::string("a?b"), std::string("a#b"), std::string("a%2Fb"), std::string("a b"),
        std::string(129, 'A'), std::string("a\nb")}) {
    RecordingEvents events;
    const auto result = download(server, id, key, dest.path(), events);
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error().message(), "bad input: invalid boxId") << id;
    EXPECT_FALSE(is_valid_box_id(id)) << id;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(names_in(dest.path()).empty());
  EXPECT_TRUE(is_valid_box_id(std::string(128, 'A')));
  EXPECT_TRUE(is_valid_box_id("Az09-_"));
}

// The manifest answer read strictly: only the two strings, in object or array form.
TEST(BoxDownload, ManifestAnswersAreReadStrictly) {
  BoxServer server;
  const Box box = add_box(server, testing_support::text_content(100), "a.txt");
  const auto manifest = server.box(box.id).value();
  const std::string outer = core::base64_encode(manifest.outerHeader);
  const std::string inner = core::base64_encode(manifest.sealedInnerHeader);
  const std::string undecodable = "network error: error decoding response body";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"extra_keys",
       R"({"x":[1,{"y":null}],"outerHeaderBase64":")" + outer + R"(","encryptedManifestBase64":")" +
           inner + R"(","z":1})",
       std::nullopt},
      {"array_form", R"([")" + outer + R"(",")" + inner + R"("])", std::nullopt},
      {"duplicate_key",
       R"({"outerHeaderBase64":")" + outer + R"(","outerHeaderBase64":")" + outer +
           R"(","encryptedManifestBase64":")" + inner + R"("})",
       undecodable},
      {"missing_key", R"({"outerHeaderBase64":")" + outer + R"("})", undecodable},
      {"three_elements", R"([")" + outer + R"(",")" + inner + R"(","x"])", undecodable},
      {"trailing_text", R"([")" + outer + R"(",")" + inner + R"("] x)", undecodable},
      {"unpadded_outer", R"([")" + outer.substr(0, outer.find('=')) + R"(",")" + inner + R"("])",
       "invalid header: bad outer base64"},
      {"oversized",
       R"({"outerHeaderBase64":")" + outer + R"(","encryptedManifestBase64":")" + inner +
           R"(","pad":")" + std::string(kMaxManifestBodyBytes, ' ') + R"("})",
       "network error: manifest response larger than 2 MiB"},
  };
  for (const Case& c : cases) {
    TempDir dest;
    server.script(BoxRoute::ManifestGet, {BoxFault::replace_body(c.body)});
    RecordingEvents events;
    const auto result = download(server, box.id, box.key, dest.path(), events);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), *c.error) << c.name;
      EXPECT_TRUE(names_in(dest.path()).empty()) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    }
  }
  server.script(BoxRoute::ManifestGet, {BoxFault::answer(404)});
  TempDir dest;
  RecordingEvents events;
  const auto missing = download(server, box.id, box.key, dest.path(), events);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "network error: manifest HTTP 404 Not Found");
}

}  // namespace
}  // namespace lumra::services
