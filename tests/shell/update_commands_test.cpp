// The update commands' answers and progress events, against a loopback feed and packages
// signed by the real minisign tool.
#include "commands/update_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "support/folder_contents.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "support/update_feed.h"

namespace lumra::testing_support {
namespace {

using commands::InstallOutcome;
using commands::UpdaterProgress;
using services::PackageKind;
using services::Updater;

// The largest count, used for the cases where 100 times the downloaded bytes cannot fit in 64
// bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The percent is downloaded times 100 divided by total, rounded down and capped at 100. It is none
// with no total or a zero total. 100 of 300 gives 33. The product saturates at kMax rather than
// wrapping: for kMax / 100 + 1 of kMax the product becomes kMax, and kMax / kMax gives 1. kMax / 2
// of 10 saturates and is then capped at 100.
TEST(UpdaterProgressTest, PercentRoundsDownSaturatesAndCapsAt100) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::optional<std::uint8_t> percent;
  };
  const Case cases[] = {
      {100, 300, 33},       {200, 300, 66},  {300, 300, 100},
      {400, 300, 100},      {0, 300, 0},     {5, std::nullopt, std::nullopt},
      {5, 0, std::nullopt}, {kMax, kMax, 1}, {kMax / 100 + 1, kMax, 1},
      {kMax / 2, 10, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commands::progress_percent(c.downloaded, c.total), c.percent)
        << c.downloaded << " of " << (c.total ? std::to_string(*c.total) : "none");
  }
}

// Keys come out in insertion order, not sorted. Empty optionals are written as null, and kMax is
// written in full as an unsigned number.
TEST(UpdaterProgressTest, PayloadKeepsItsKeysInOrderAndWritesNulls) {
  EXPECT_EQ(
      commands::updater_progress_json(UpdaterProgress{100, 200, 300, 66, false}).dump(),
      R"({"chunkBytes":100,"downloadedBytes":200,"totalBytes":300,"percent":66,"finished":false})");
  EXPECT_EQ(
      commands::updater_progress_json(UpdaterProgress{0, 0, std::nullopt, 100, true}).dump(),
      R"({"chunkBytes":0,"downloadedBytes":0,"totalBytes":null,"percent":100,"finished":true})");
  EXPECT_EQ(
      commands::updater_progress_json(UpdaterProgress{7, kMax, 0, std::nullopt, false}).dump(),
      R"({"chunkBytes":7,"downloadedBytes":18446744073709551615,"totalBytes":0,"percent":null,"finished":false})");
}

TEST(UpdateCommandTableTest, BothUpdateCommandsAreSpawned) {
  // Each update command must be present in the dispatcher's table and marked Runs::Spawned.
  for (const std::string_view name : {"lumra_check_update", "lumra_install_update"}) {
    const auto rows = commands::command_table();
    const auto row = std::ranges::find(rows, name, &commands::CommandRow::name);
    ASSERT_NE(row, rows.end()) << name;
    EXPECT_EQ(row->runs, commands::Runs::Spawned) << name;
  }
}

// Each test gets a fresh signer, loopback feed and folders. The target file starts as "old
// program", so an install can be seen to replace it and a failed one to leave it.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  UpdateCommandsTest() {
    target_ = install_folder_.path() / "Lumra.AppImage";
    write_file(target_, "old program");
  }

  // The Result is not checked here. Commands receive it as it is, so a failed creation is reported
  // with the commands' own prefix. The current version is fixed at 0.1.2 for the comparisons
  // below. Plain http is allowed because the loopback feed speaks http.
  [[nodiscard]] Result<Updater, std::string> updater() const {
    services::UpdaterSettings settings;
    settings.endpoints = {feed_.feed_url()};
    settings.pubkey = signer_.public_key_base64();
    settings.current_version = "0.1.2";
    settings.target = {PackageKind::AppImage, target_};
    settings.download_parent = downloads_.path();
    settings.trust = {.allow_plain_http = true};
    return Updater::create(settings);
  }

  // Records every progress event in the order the command reports them.
  Result<InstallOutcome, std::string> install(std::vector<UpdaterProgress>& events) {
    return commands::install_update(
        updater(), [&events](const UpdaterProgress& progress) { events.push_back(progress); });
  }

  MinisignSigner signer_;
  UpdateFeed feed_;
  TempDir downloads_;
  TempDir install_folder_;
  std::filesystem::path target_;
};

// The offer is compared with 0.1.2. An equal or older version is not available, and so is
// 0.1.2-rc.1, because a prerelease ranks below its release. 0.1.3-beta.1 ranks above. When nothing
// is available, latestVersion and notes are null even though the feed has notes. Empty notes stay
// "" rather than null.
TEST_F(UpdateCommandsTest, CheckAnswersWithTheResultInItsKeyOrder) {
  struct Case {
    const char* feed_version;
    std::optional<std::string> notes;
    const char* answer;
  };
  const Case cases[] = {
      {"0.1.2", "n",
       R"({"available":false,"currentVersion":"0.1.2","latestVersion":null,"notes":null})"},
      {"0.1.1", "n",
       R"({"available":false,"currentVersion":"0.1.2","latestVersion":null,"notes":null})"},
      {"0.1.2-rc.1", "n",
       R"({"available":false,"currentVersion":"0.1.2","latestVersion":null,"notes":null})"},
      {"0.2.0", "Faster uploads",
       R"({"available":true,"currentVersion":"0.1.2","latestVersion":"0.2.0","notes":"Faster uploads"})"},
      {"0.1.3-beta.1", std::nullopt,
       R"({"available":true,"currentVersion":"0.1.2","latestVersion":"0.1.3-beta.1","notes":null})"},
      {"0.3.0", "",
       R"({"available":true,"currentVersion":"0.1.2","latestVersion":"0.3.0","notes":""})"},
  };
  for (const Case& c : cases) {
    // Each offer replaces the feed's entry before the next check. The package is never fetched by
    // a check, so its signature text does not matter.
    feed_.offer(c.feed_version, "unused", std::nullopt, c.notes);
    const auto answer = commands::check_update(updater());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), c.answer);
  }
}

TEST_F(UpdateCommandsTest, FailuresCarryTheirPrefixes) {
  EXPECT_EQ(commands::check_update(unexpected(std::string("no key"))).error(),
            "updater init error: no key");
  std::vector<UpdaterProgress> events;
  EXPECT_EQ(commands::install_update(unexpected(std::string("no key")),
                                     [&](const UpdaterProgress& p) { events.push_back(p); })
                .error(),
            "updater init error: no key");
  // An empty JSON array offers nothing readable, so both commands fail at the check stage, before
  // any download event.
  feed_.feed = nlohmann::json::array();
  EXPECT_TRUE(commands::check_update(updater()).error().starts_with("update check failed: "));
  EXPECT_TRUE(install(events).error().starts_with("update check failed: "));
  EXPECT_TRUE(events.empty());
}

// Offering the current version ends the install before any download, so no event is reported.
TEST_F(UpdateCommandsTest, NothingOfferedMeansAlreadyUpToDateWithoutEvents) {
  feed_.offer("0.1.2", "unused");
  std::vector<UpdaterProgress> events;
  EXPECT_EQ(install(events), InstallOutcome::AlreadyUpToDate);
  EXPECT_TRUE(events.empty());
}

// The events of a download add up, in order, and end with exactly one final event.
void expect_consistent_events(const std::vector<UpdaterProgress>& events, std::uint64_t size,
                              std::optional<std::uint64_t> announced) {
  // At least one chunk event plus the final event. Every event before the last must grow the
  // running total by its chunk bytes and carry the percent computed from that total. The final
  // event carries no bytes and reports 100, even for a chunked download whose earlier percents
  // were null.
  ASSERT_GE(events.size(), 2u);
  std::uint64_t downloaded = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const UpdaterProgress& event = events[i];
    downloaded += event.chunk_bytes;
    EXPECT_FALSE(event.finished);
    EXPECT_EQ(event.downloaded_bytes, downloaded);
    EXPECT_EQ(event.total_bytes, announced);
    EXPECT_EQ(event.percent, commands::progress_percent(downloaded, announced));
  }
  EXPECT_EQ(downloaded, size);
  const UpdaterProgress& last = events.back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(last.chunk_bytes, 0u);
  EXPECT_EQ(last.downloaded_bytes, size);
  EXPECT_EQ(last.total_bytes, announced);
  EXPECT_EQ(last.percent, 100);
}

TEST_F(UpdateCommandsTest, InstallReportsEveryPieceThenTheFinalEventAndInstalls) {
  // The package is served once with a Content-Length, so totals and percents are known, and once
  // chunked, where they are null. The target is rewritten each round because the previous round
  // replaced it.
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with Content-Length" : "chunked");
    write_file(target_, "old program");
    feed_.announce_size = announce;
    // 1 << 20 is 1048576 bytes.
    feed_.package = package_content(1 << 20);
    feed_.offer("0.2.0", signer_.signature_file(feed_.package));
    std::vector<UpdaterProgress> events;
    ASSERT_EQ(install(events), InstallOutcome::Installed);
    expect_consistent_events(
        events, feed_.package.size(),
        announce ? std::optional<std::uint64_t>(feed_.package.size()) : std::nullopt);
    EXPECT_EQ(read_file(target_), feed_.package);
  }
}

TEST_F(UpdateCommandsTest, ABadSignatureFailsAfterTheFinalEvent) {
  feed_.package = package_content(50000);
  // The signature covers other content, so the download runs to its final event before
  // verification refuses the package. The target keeps its old content.
  feed_.offer("0.2.0", signer_.signature_file(feed_.package + "tampered"));
  std::vector<UpdaterProgress> events;
  const auto installed = install(events);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "update install failed: the package's signature does not verify");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().finished);
  EXPECT_EQ(read_file(target_), "old program");
}

TEST_F(UpdateCommandsTest, A404FailsWithoutEvents) {
  // The package request fails before any byte arrives, so no progress event is reported, and the
  // error quotes the status line.
  feed_.package_status = 404;
  feed_.offer("0.2.0", signer_.signature_file("x"));
  std::vector<UpdaterProgress> events;
  EXPECT_EQ(install(events).error(),
            "update install failed: `Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace lumra::testing_support
