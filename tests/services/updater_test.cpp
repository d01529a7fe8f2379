// The updater against a loopback feed, packages signed by the real minisign tool with
// throwaway keys, and stand-in installers.
#include "services/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumra/core/text/os_error.h"
#include "services/process/spawn.h"
#include "services/update/minisign.h"
#include "services/update/semver.h"
#include "support/folder_contents.h"
#include "support/loopback_server.h"
#include "support/minisign_signer.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/trickling_server.h"
#include "support/update_feed.h"

namespace lumra::testing_support {
namespace {

using services::InstallTarget;
using services::PackageKind;
using services::Updater;
using services::UpdaterSettings;

// ---- versions ----

TEST(SemVerTest, OrdersReleasesAndPreReleasesButNotBuilds) {
  // Each pair must parse, compare strictly lower one way and strictly higher the other, and print
  // back exactly as written. A parser that dropped or normalised the pre-release or build part
  // would fail the printing check even when the order holds.
  struct Case {
    const char* lower;
    const char* higher;
  };
  // The chain of the semantic-versioning rules, and the two cases the feed meets most.
  const Case cases[] = {
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.1.2-rc.1", "0.1.2"},
      {"0.1.2", "0.1.3-beta.1"},
      {"0.9.9", "0.10.0"},
      {"1.2.3+build.9", "1.2.4+build.1"},
      {"1.2.3-9", "1.2.3-10"},
      {"2.0.0", "10.0.0"},
      {"1.0.0-1", "1.0.0-a"},
  };
  for (const Case& c : cases) {
    const auto lower = services::parse_semver(c.lower);
    const auto higher = services::parse_semver(c.higher);
    ASSERT_TRUE(lower && higher) << c.lower << " / " << c.higher;
    // Checking both directions catches a comparison that returns a fixed sign, or one that only
    // ever looks at its first argument.
    EXPECT_TRUE(services::compare_semver(*lower, *higher) < 0) << c.lower << " < " << c.higher;
    EXPECT_TRUE(services::compare_semver(*higher, *lower) > 0) << c.higher << " > " << c.lower;
    // The round trip requires to_string to rebuild the text from the parsed parts, build metadata
    // included, e.g. "1.2.3+build.9".
    EXPECT_EQ(services::to_string(*lower), c.lower);
    EXPECT_EQ(services::to_string(*higher), c.higher);
  }
  // Build metadata takes no part in the order.
  for (const auto& [left, right] :
       {std::pair{"0.1.2", "0.1.2"}, std::pair{"0.1.2", "0.1.2+rebuild.1"},
        std::pair{"1.0.0-rc.1+a", "1.0.0-rc.1+b"}}) {
    // Equal here means zero, so "0.1.2" and "0.1.2+rebuild.1" have the same rank, and the updater
    // treats such a rebuild as the running version.
    EXPECT_TRUE(services::compare_semver(*services::parse_semver(left),
                                         *services::parse_semver(right)) == 0)
        << left << " = " << right;
  }
}

TEST(SemVerTest, RefusesTextsThatAreNoSemanticVersion) {
  // Rejected: missing or extra numeric parts, leading zeros in a number or numeric pre-release
  // identifier, a "v" prefix or leading space, empty identifiers after "-", "+" or between dots,
  // an underscore, a negative part, and a major number too large for a 64-bit unsigned integer.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(services::parse_semver(text)) << text;
  }
}

// Records what the updater reports through its progress callbacks, so a test can check the order,
// the sum and the declared size of the chunks, and the permissions of the download while it is
// being written.
struct Progress {
  // Byte count of each chunk, in the order reported.
  std::vector<std::uint64_t> chunks;
  // The total size passed with each chunk; nullopt when the updater had no size to announce.
  std::vector<std::optional<std::uint64_t>> announced;
  int finishes = 0;
  // Set when a chunk arrives after a finish, which would break the rule that the finish comes
  // last.
  bool chunk_after_finish = false;
  // Checked at the first chunk: what the download is being written into.
  std::optional<unsigned> folder_mode;
  // Permission bits of the package file, read at the same moment as folder_mode.
  std::optional<unsigned> file_mode;
  // Must be set before the first chunk arrives, because inspect_download_folder iterates it then;
  // install sets it for every test that goes through it.
  std::filesystem::path download_parent;

  // Sum of all chunk sizes, compared against the package size or against a size limit.
  [[nodiscard]] std::uint64_t received() const {
    std::uint64_t sum = 0;
    for (const auto n : chunks) sum += n;
    return sum;
  }

  // The callback captures this, so the Progress must outlive every download it is passed to.
  services::ChunkCallback on_chunk() {
    return [this](std::uint64_t n, std::optional<std::uint64_t> size) {
      if (finishes > 0) chunk_after_finish = true;
      // Inspection runs only on the first chunk: by then the download folder and its file exist,
      // and later chunks would only repeat the same reading.
      if (chunks.empty()) inspect_download_folder();
      chunks.push_back(n);
      announced.push_back(size);
    };
  }
  // Counts finishes so a test can require exactly one on success and none when the download is
  // stopped early.
  services::FinishCallback on_finish() {
    return [this] { ++finishes; };
  }

 private:
  // Looks at every entry of download_parent and its "package" file; lstat does not follow symbolic
  // links, and the mask keeps the permission bits plus setuid, setgid and sticky. With several
  // entries the last one read wins, so the tests rely on one download at a time.
  void inspect_download_folder() {
    for (const auto& entry : std::filesystem::directory_iterator(download_parent)) {
      struct stat folder {};
      if (::lstat(entry.path().c_str(), &folder) == 0) folder_mode = folder.st_mode & 07777;
      struct stat file {};
      if (::lstat((entry.path() / "package").c_str(), &file) == 0) file_mode = file.st_mode & 07777;
    }
  }
};

// Where the program's settings name the update helper; the stand-in pkexec only records it.
constexpr const char* kInstallHelper = "/usr/libexec/lumra-desktop/install-update";

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // The target starts as a 0755 file with known text, so tests can tell an untouched target from
    // a replaced one and check that replacement keeps the mode.
    target_ = install_folder_.path() / "Lumra.AppImage";
    write_file(target_, "old program");
    std::filesystem::permissions(target_, std::filesystem::perms(0755));
  }

  // Every Updater in the fixture reads the loopback feed, trusts only the throwaway signer's key
  // and believes it runs 0.1.2. Plain http is allowed because the loopback feed built without a
  // certificate is served over http.
  [[nodiscard]] UpdaterSettings settings(PackageKind kind = PackageKind::AppImage) const {
    UpdaterSettings settings;
    settings.endpoints = {feed_.feed_url()};
    settings.pubkey = signer_.public_key_base64();
    settings.current_version = "0.1.2";
    settings.target = InstallTarget{kind, target_};
    settings.download_parent = downloads_.path();
    settings.install_helper = kInstallHelper;
    settings.trust = {.allow_plain_http = true};
    return settings;
  }

  // A fresh Updater per call; value() assumes the fixture's settings are accepted by create.
  [[nodiscard]] Updater updater(PackageKind kind = PackageKind::AppImage) const {
    return Updater::create(settings(kind)).value();
  }

  // Checks and installs what the feed offers.
  Result<void, std::string> install(Progress& progress, PackageKind kind = PackageKind::AppImage) {
    // Set before the download starts so the first chunk inspects the right folder.
    progress.download_parent = downloads_.path();
    const Updater checked = updater(kind);
    // check yields an error or an optional offer; both an error and an empty offer come back as
    // "nothing offered", so the check's own error text is not passed on here.
    auto offer = checked.check();
    if (!offer || !*offer) return unexpected(std::string("nothing offered"));
    return checked.download_and_install(**offer, progress.on_chunk(), progress.on_finish());
  }

  // The target still holds its old text, the download folder is empty, and no temporary file is
  // left beside the target in the install folder.
  void expect_nothing_installed_or_left() {
    EXPECT_EQ(read_file(target_), "old program");
    EXPECT_TRUE(std::filesystem::is_empty(downloads_.path()));
    EXPECT_EQ(names_in(install_folder_.path()), std::vector<std::string>{"Lumra.AppImage"});
  }

  // Throwaway key pair; its public key goes into the settings and its signatures into the feed.
  MinisignSigner signer_;
  // Loopback server that serves the feed document and the package, and counts package requests.
  UpdateFeed feed_;
  TempDir downloads_;
  TempDir install_folder_;
  std::filesystem::path target_;
};

// The running version is 0.1.2, so only strictly higher versions are offered: 0.1.2-rc.1 ranks
// below 0.1.2, while 0.1.3-beta.1 ranks above it. Build metadata is carried into the offered
// version but not into the comparison.
TEST_F(UpdaterTest, OffersOnlyVersionsAboveTheCurrentOne) {
  struct Case {
    const char* feed_version;
    std::optional<std::string> offered;
  };
  const Case cases[] = {
      {"0.1.2", std::nullopt},
      {"0.1.1", std::nullopt},
      {"0.1.2-rc.1", std::nullopt},
      {"0.0.9", std::nullopt},
      {"0.2.0", "0.2.0"},
      {"0.1.3-beta.1", "0.1.3-beta.1"},
      // A rebuild of the running version is that version.
      {"0.1.2+rebuild.1", std::nullopt},
      {"0.1.3+build.7", "0.1.3+build.7"},
  };
  for (const Case& c : cases) {
    // check only needs a signature to be present in the feed; it is not verified until a download,
    // so any text serves.
    feed_.offer(c.feed_version, "unused");
    auto checked = updater().check();
    ASSERT_TRUE(checked) << c.feed_version << ": " << checked.error();
    ASSERT_EQ(checked->has_value(), c.offered.has_value()) << c.feed_version;
    if (c.offered) {
      EXPECT_EQ((*checked)->version, *c.offered);
      // "Fixes" is what the feed helper writes as notes when a test gives none.
      EXPECT_EQ((*checked)->notes, "Fixes");
    }
  }
}

TEST_F(UpdaterTest, PassesNotesOnAsTheFeedHasThem) {
  // An absent notes field gives nullopt, while an empty one stays an empty string, so a page can
  // tell "no notes" from "empty notes".
  feed_.offer("0.2.0", "unused", std::nullopt, std::nullopt);
  EXPECT_EQ(updater().check().value()->notes, std::nullopt);
  feed_.offer("0.2.0", "unused", std::nullopt, "");
  EXPECT_EQ(updater().check().value()->notes, "");
}

TEST_F(UpdaterTest, RefusesBrokenFeeds) {
  // Each broken document must be refused with an error containing the given text; the last case
  // has a platform entry with a url but no signature.
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nlohmann::json::array(), "not a JSON object"},
      {{{"notes", "x"}}, "names no version"},
      {{{"version", "1.0"}}, "not a semantic version"},
      {{{"version", "0.3.0"}}, "offers no package for linux-"},
      {{{"version", "0.3.0"},
        {"platforms", {{services::platform_key(PackageKind::AppImage), {{"url", "x"}}}}}},
       "lacks its url or signature"},
  };
  for (const auto& [document, expected] : cases) {
    // Replaces the whole served JSON document, bypassing offer.
    feed_.feed = document;
    auto checked = updater().check();
    ASSERT_FALSE(checked) << document.dump();
    EXPECT_NE(checked.error().find(expected), std::string::npos) << checked.error();
  }
}

TEST_F(UpdaterTest, ReportsAnUnreachableFeed) {
  UpdaterSettings unreachable = settings();
  // Nothing is expected to listen on port 1 of the loopback address, so the check must fail; only
  // a non-empty error text is required.
  unreachable.endpoints = {"http://127.0.0.1:1/dl/latest.json"};
  auto checked = Updater::create(unreachable).value().check();
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().empty());
}

TEST(UpdaterTlsTest, ReadsTheFeedOverHttpsTrustingOnlyTheGivenRoots) {
  const TestCa ca("Lumra Updater Test CA");
  // The feed is served over https with a certificate for the loopback address issued by the
  // throwaway CA.
  UpdateFeed feed(ca.issue_for_loopback());
  feed.offer("0.2.0", "unused");
  const MinisignSigner signer;
  const TempDir downloads;
  // No target or install helper is set, because this test only checks for an offer.
  UpdaterSettings settings;
  settings.endpoints = {feed.feed_url()};
  settings.pubkey = signer.public_key_base64();
  settings.current_version = "0.1.2";
  settings.download_parent = downloads.path();
  const std::string roots = ca.pem();
  // allow_plain_http is left at its default here, so https is the only way this feed is read.
  settings.trust = {.roots_pem = roots};
  ASSERT_EQ(Updater::create(settings).value().check().value()->version, "0.2.0");

  // The program's own roots do not include the throwaway CA.
  settings.trust = {};
  // An empty trust falls back to the program's own roots, so the certificate chain cannot be built
  // and the check fails.
  EXPECT_FALSE(Updater::create(settings).value().check());
  // Plain http is refused unless a test allows it.
  settings.trust = {.roots_pem = roots};
  settings.endpoints = {"http://127.0.0.1:1/dl/latest.json"};
  EXPECT_FALSE(Updater::create(settings).value().check());
}

// ---- download, verification and installation ----

TEST_F(UpdaterTest, ReplacesTheAppImageAtomicallyWithTheVerifiedPackage) {
  // 3 << 20 is 3145728 bytes, large enough to arrive in several chunks.
  feed_.package = package_content(3 << 20);
  // The feed declares the exact size, so each chunk should announce that same size.
  feed_.offer("0.2.0", signer_.signature_file(feed_.package), feed_.package.size());
  Progress progress;
  ASSERT_TRUE(install(progress));
  EXPECT_EQ(read_file(target_), feed_.package);
  // The replaced file keeps the 0755 mode the old target had.
  EXPECT_EQ(std::filesystem::status(target_).permissions(), std::filesystem::perms(0755));
  // Only the target remains: whatever temporary file the replacement used beside it is gone.
  EXPECT_EQ(names_in(install_folder_.path()), std::vector<std::string>{"Lumra.AppImage"});
  EXPECT_TRUE(std::filesystem::is_empty(downloads_.path()));
  // The package request asks for raw bytes, and the feed records the Accept header it received.
  EXPECT_EQ(feed_.accept_header, "application/octet-stream");
  // The package is fetched once, not once for verification and again for installation.
  EXPECT_EQ(feed_.package_requests, 1);

  // Every piece was reported before the single finish, and they add up to the package.
  EXPECT_EQ(progress.received(), feed_.package.size());
  EXPECT_EQ(progress.finishes, 1);
  EXPECT_FALSE(progress.chunk_after_finish);
  // Every chunk carries the size the feed declared, 3145728 here.
  for (const auto& announced : progress.announced) EXPECT_EQ(announced, feed_.package.size());
  // The download went into a folder and a file that only the user can read.
  EXPECT_EQ(progress.folder_mode, 0700u);
  EXPECT_EQ(progress.file_mode, 0600u);
}

TEST_F(UpdaterTest, DownloadsFirstAndInstallsLaterOrLeavesNothingWhenDropped) {
  feed_.package = package_content(1 << 20);
  feed_.offer("0.2.0", signer_.signature_file(feed_.package), feed_.package.size());
  Progress progress;
  progress.download_parent = downloads_.path();
  const Updater checked = updater();
  // The first value() requires the check to succeed, the second that it offered something.
  const services::UpdateOffer offer = checked.check().value().value();
  {
    // A download nobody installs goes with its owner.
    auto dropped = checked.download(offer, progress.on_chunk(), progress.on_finish());
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_FALSE(std::filesystem::is_empty(downloads_.path()));
    EXPECT_EQ(read_file(target_), "old program");
  }
  EXPECT_TRUE(std::filesystem::is_empty(downloads_.path()));

  // A second download from the same offer works after the first was dropped.
  auto downloaded = checked.download(offer, progress.on_chunk(), progress.on_finish());
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(read_file(target_), "old program");
  // install takes the download separately, so downloading and installing can happen at different
  // times.
  ASSERT_TRUE(checked.install(*downloaded));
  EXPECT_EQ(read_file(target_), feed_.package);
}

TEST_F(UpdaterTest, ACancelledDownloadEndsItsRequestAndLeavesNothing) {
  // Sends its body slowly, so the download is still running when the cancel flag is set.
  const TricklingServer trickling;
  // The offer is built by hand to point at the trickling server; the signature is over "unused"
  // and no size is given, since the download never reaches verification.
  const services::UpdateOffer offer{.version = "0.2.0",
                                    .notes = std::nullopt,
                                    .url = trickling.url(),
                                    .signature = base64_of(signer_.signature_file("unused")),
                                    .size = std::nullopt};
  // Shared with the downloading thread: cancelled is read by the download through the pointer,
  // started is set by its chunk callback.
  std::atomic<bool> cancelled = false;
  std::atomic<bool> started = false;
  std::optional<Result<services::DownloadedUpdate, std::string>> downloaded;
  // download blocks until it ends, so it runs on its own thread while this one cancels it.
  std::thread downloading([&] {
    downloaded.emplace(updater().download(
        offer, [&](std::uint64_t, std::optional<std::uint64_t>) { started = true; }, [] {},
        &cancelled));
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::is_empty(downloads_.path()));

  cancelled = true;
  downloading.join();
  // The optional is filled and holds an error, not a download.
  ASSERT_TRUE(downloaded && !*downloaded);
  EXPECT_EQ(downloaded->error(), "transfer cancelled");
  // The server must see the request end before its body was sent, so cancelling closes the
  // connection instead of only discarding the data.
  EXPECT_TRUE(trickling.wait_for_left_early(1));
  expect_nothing_installed_or_left();
}

TEST_F(UpdaterTest, InstallsNothingUnlessSignatureKeyIdAndTrustedCommentAllVerify) {
  const std::string package = package_content(200000);
  const MinisignSigner other_signer;
  // Replaces the text of the trusted comment line, from just after the preceding newline to the
  // next one. In minisign the global signature covers the signature and the trusted comment, so
  // the changed comment must be refused.
  const auto with_trusted_comment = [](std::string file, const std::string& comment) {
    const std::size_t start = file.find("\ntrusted comment: ") + 1;
    const std::size_t end = file.find('\n', start);
    return file.replace(start, end - start, "trusted comment: " + comment);
  };
  // The key line of another key pair with the configured key's id: only the signature
  // itself can tell them apart.
  const auto with_key_id_of = [](std::string file, const std::string& signed_with_configured) {
    // Offset and length of the second line of a signature file, the line after the untrusted
    // comment.
    const auto packet_of = [](const std::string& text) {
      const std::size_t start = text.find('\n') + 1;
      return std::pair(start, text.find('\n', start) - start);
    };
    auto configured = core::base64_decode(signed_with_configured.substr(
        packet_of(signed_with_configured).first, packet_of(signed_with_configured).second));
    auto [start, length] = packet_of(file);
    auto packet = core::base64_decode(file.substr(start, length));
    std::copy_n(configured->begin() + 2, 8, packet->begin() + 2);
    return file.replace(start, length, core::base64_encode(*packet));
  };
  struct Case {
    const char* name;
    std::string served;
    std::string signature_file;
    // nullptr marks a case that must install; otherwise the text must occur in the error.
    const char* expected;  // none: installed
  };
  const std::string good = signer_.signature_file(package);
  // The default signature file is the prehashed kind and the flag true gives the legacy kind; both
  // must install. Changing byte 1000 breaks the prehashed signature, appending a byte breaks the
  // legacy one, and a file with only a comment line is no signature at all.
  const Case cases[] = {
      {"prehashed", package, good, nullptr},
      {"legacy", package, signer_.signature_file(package, true), nullptr},
      {"tampered_package", package.substr(0, 1000) + "X" + package.substr(1001), good,
       "does not verify"},
      {"tampered_legacy_package", package + "X", signer_.signature_file(package, true),
       "does not verify"},
      {"wrong_key_id", package, other_signer.signature_file(package), "another key"},
      {"other_key_same_id", package, with_key_id_of(other_signer.signature_file(package), good),
       "does not verify"},
      {"bad_trusted_comment", package, with_trusted_comment(good, "lumra update 9.9.9"),
       "trusted comment"},
      {"not_a_signature", package, "untrusted comment: x\n", "not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored on each pass because the installing cases replaced it, and
    // expect_nothing_installed_or_left compares against this text.
    write_file(target_, "old program");
    feed_.package = c.served;
    // Offered without a size, so only the signature checks stand between the download and the
    // install.
    feed_.offer("0.2.0", c.signature_file);
    Progress progress;
    const auto installed = install(progress);
    if (c.expected == nullptr) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_file(target_), package);
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.expected), std::string::npos) << installed.error();
    expect_nothing_installed_or_left();
  }
}

// The key id in the signature is compared with the configured key before the package is requested:
// no request, no chunk and no finish reach the server or the callbacks.
TEST_F(UpdaterTest, RequestsNoPackageSignedWithAnotherKey) {
  const MinisignSigner other_signer;
  feed_.package = package_content(1 << 20);
  feed_.offer("0.2.0", other_signer.signature_file(feed_.package), feed_.package.size());
  Progress progress;
  const auto installed = install(progress);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the signature was made with another key than the configured one");
  EXPECT_EQ(feed_.package_requests, 0);
  EXPECT_TRUE(progress.chunks.empty());
  EXPECT_EQ(progress.finishes, 0);
  expect_nothing_installed_or_left();
}

// What is verified is the downloaded file, the bytes that are installed, and not a copy of
// them kept in memory while they arrived: a byte changed in the file after the download
// fails the check, for both kinds of signature.
TEST_F(UpdaterTest, VerifiesThePackageAsItLiesOnDisk) {
  // Both the prehashed and the legacy signature kinds must be checked against the file as it is on
  // disk.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    feed_.package = package_content(2 << 20);
    feed_.offer("0.2.0", signer_.signature_file(feed_.package, legacy), feed_.package.size());
    const Updater checked = updater();
    const services::UpdateOffer offer = checked.check().value().value();
    // Passed as the finish callback, so it runs after the last byte is written and before
    // verification; the download must still fail.
    const auto change_a_byte_on_disk = [&] {
      const std::vector<std::string> folders = names_in(downloads_.path());
      // Exactly one download folder is expected, the one of this download.
      ASSERT_EQ(folders.size(), 1u);
      std::fstream file(downloads_.path() / folders[0] / "package",
                        std::ios::in | std::ios::out | std::ios::binary);
      // Offset 1 << 20 lies inside the 2 << 20 byte package, so the file keeps its size and only
      // its content differs.
      file.seekp(1 << 20);
      file.put('#');
    };
    auto downloaded = checked.download(
        offer, [](std::uint64_t, std::optional<std::uint64_t>) {}, change_a_byte_on_disk);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "the package's signature does not verify");
    expect_nothing_installed_or_left();
  }
}

// A field of /proc/self/status in KiB: "VmRSS", "VmHWM".
std::uint64_t status_kib(const std::string& field) {
  // Finds the line "Field:" and reads the number after the colon; stoull skips the leading blanks
  // and stops at " kB", so "VmRSS:   12345 kB" gives 12345. A missing field fails the test and
  // returns 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// A prehashed package is read in blocks for its check: the resident size does not grow with
// the package, as it did while the whole file was mapped.
TEST_F(UpdaterTest, VerifiesALargePackageWithoutHoldingItInMemory) {
  // 160 << 20 bytes, far above the 32 MiB the peak may grow by.
  feed_.package = package_content(std::size_t{160} << 20);
  feed_.offer("0.2.0", signer_.signature_file(feed_.package), feed_.package.size());
  const Updater checked = updater();
  const services::UpdateOffer offer = checked.check().value().value();
  std::uint64_t resident_before_check = 0;
  // Runs as the finish callback, between the end of writing and the check, so the later peak
  // reading covers the check alone.
  const auto measure_from_here = [&] {
    // Writing 5 sets the peak resident size to the present one.
    std::ofstream("/proc/self/clear_refs") << "5";
    resident_before_check = status_kib("VmRSS");
  };
  auto downloaded = checked.download(
      offer, [](std::uint64_t, std::optional<std::uint64_t>) {}, measure_from_here);
  ASSERT_TRUE(downloaded) << downloaded.error();
  ASSERT_GT(resident_before_check, 0u);
  // 32 << 10 KiB is 32 MiB: the peak reached during the check may exceed the resident size before
  // it by less than that, whatever the package size.
  EXPECT_LT(status_kib("VmHWM") - resident_before_check, std::uint64_t{32} << 10);
}

TEST_F(UpdaterTest, StopsAPackageLargerThanTheFeedSaysWhileItDownloads) {
  feed_.package = package_content(8 << 20);
  // The feed declares 4096 bytes but serves 8 MiB; the declared size becomes the download's limit.
  feed_.offer("0.2.0", signer_.signature_file(feed_.package), 4096);
  Progress progress;
  const auto installed = install(progress);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("larger than 4096 bytes"), std::string::npos)
      << installed.error();
  // At most 4096 bytes were reported, so the download stopped at the declared size instead of
  // after the whole body.
  EXPECT_LE(progress.received(), 4096u);
  EXPECT_EQ(progress.finishes, 0);
  expect_nothing_installed_or_left();
}

TEST_F(UpdaterTest, StopsAPackageLargerThanTheLimitWithoutASizeInTheFeed) {
  feed_.package = package_content(3 << 20);
  feed_.offer("0.2.0", signer_.signature_file(feed_.package));
  UpdaterSettings limited = settings();
  // 1 << 20 is 1048576, the number that must appear in the error when the feed names no size.
  limited.max_package_bytes = 1 << 20;
  const Updater checked = Updater::create(limited).value();
  Progress progress;
  progress.download_parent = downloads_.path();
  const auto installed = checked.download_and_install(*checked.check().value(), progress.on_chunk(),
                                                      progress.on_finish());
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("larger than 1048576 bytes"), std::string::npos)
      << installed.error();
  EXPECT_EQ(progress.finishes, 0);
  expect_nothing_installed_or_left();
}

TEST_F(UpdaterTest, AFailedDownloadStatusReportsNoProgress) {
  // The 404 body is not the package; the error must come from the status, before any chunk is
  // reported.
  feed_.package = "missing";
  feed_.package_status = 404;
  feed_.offer("0.2.0", signer_.signature_file(feed_.package));
  Progress progress;
  const auto installed = install(progress);
  ASSERT_FALSE(installed);
  // The error text is expected exactly, backticks included.
  EXPECT_EQ(installed.error(), "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(progress.chunks.empty());
  EXPECT_EQ(progress.finishes, 0);
  expect_nothing_installed_or_left();
}

// A stand-in "pkexec" first on PATH: records its arguments and the package and signature it
// was given, writes `says` to standard error, then exits with the status in `status`.
class StandInInstaller {
 public:
  // Puts bin_ ahead of the inherited PATH so this script is the pkexec the updater finds. The
  // script changes into record_, writes each argument on its own line to args, copies the last
  // argument and its ".minisig" sibling, sends the says file to standard error and exits with
  // status.
  explicit StandInInstaller(int status = 0, const std::string& says = {})
      : path_("PATH", bin_.path().string() + ":" + std::getenv("PATH")) {
    const std::filesystem::path script = bin_.path() / "pkexec";
    // The message is kept in a file and copied by cat, so any bytes, invalid UTF-8 included, reach
    // standard error without shell quoting.
    write_file(record_.path() / "says", says);
    write_file(script, "#!/bin/sh\ncd '" + record_.path().string() +
                           "' || exit 99\n"
                           "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > args\n"
                           "for last in \"$@\"; do :; done\n"
                           "cat \"$last\" > package\n"
                           "cat \"$last.minisig\" > signature\n"
                           "cat says >&2\n"
                           "exit " +
                           std::to_string(status) + "\n");
    // owner_all gives the owner execute permission, which the script needs to be run.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  [[nodiscard]] std::string arguments() const { return read_file(record_.path() / "args"); }
  [[nodiscard]] std::string package() const { return read_file(record_.path() / "package"); }
  [[nodiscard]] std::string signature() const { return read_file(record_.path() / "signature"); }
  // args is written only by the script, so its presence shows the installer was started.
  [[nodiscard]] bool ran() const { return std::filesystem::exists(record_.path() / "args"); }

 private:
  TempDir bin_;
  TempDir record_;
  // Declared after bin_, so bin_ already exists when the constructor builds the new PATH from it.
  ScopedEnvironmentVariable path_;
};

// The package manager is not run on the user's file: the helper is, through pkexec, with the
// package's path and its signature beside it, and no shell.
TEST_F(UpdaterTest, HandsDebAndRpmPackagesToTheInstallHelperWithoutAShell) {
  // Both kinds go through the install helper, unlike the AppImage, which is replaced in place.
  for (const PackageKind kind : {PackageKind::Deb, PackageKind::Rpm}) {
    SCOPED_TRACE(services::package_kind_name(kind));
    // Created per pass, so each kind gets its own record and PATH.
    const StandInInstaller installer;
    feed_.package = package_content(70000, 'k');
    const std::string signature = signer_.signature_file(feed_.package);
    feed_.offer("0.2.0", signature);
    Progress progress;
    ASSERT_TRUE(install(progress, kind));
    ASSERT_TRUE(installer.ran());
    // The stand-in records the arguments after its own name: the helper, then the file.
    const std::string arguments = installer.arguments();
    // The arguments after pkexec's own name are the helper and then the package's path in a
    // download folder under downloads_; exactly two lines means no shell or further option was
    // passed.
    EXPECT_TRUE(arguments.starts_with(std::string(kInstallHelper) + "\n" +
                                      downloads_.path().string() + "/lumra-update-"))
        << arguments;
    EXPECT_TRUE(arguments.ends_with("/package\n")) << arguments;
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), '\n'), 2) << arguments;
    EXPECT_EQ(installer.package(), feed_.package);
    // The helper finds the same signature file the feed served, beside the package.
    EXPECT_EQ(installer.signature(), signature);
    // The download folder is removed after a successful hand-off as well.
    EXPECT_TRUE(std::filesystem::is_empty(downloads_.path()));
  }
}

// A relative temporary folder ("-x" here) must not turn the package's path into what the
// package manager reads as one of its options.
TEST_F(UpdaterTest, HandsTheInstallerAnAbsolutePathWhenTheTemporaryFolderIsRelative) {
  const StandInInstaller installer;
  const std::filesystem::path previous = std::filesystem::current_path();
  // The relative folder "-x" is created inside downloads_, so it is removed with it.
  std::filesystem::current_path(downloads_.path());
  // Read after the change, so it is the absolute path the updater must put in front of "-x".
  const std::string working = std::filesystem::current_path().string();
  std::filesystem::create_directory("-x");
  UpdaterSettings relative = settings(PackageKind::Deb);
  relative.download_parent = "-x";
  feed_.package = package_content(5000);
  feed_.offer("0.2.0", signer_.signature_file(feed_.package));
  const Updater checked = Updater::create(relative).value();
  const auto installed = checked.download_and_install(
      checked.check().value().value(), [](std::uint64_t, std::optional<std::uint64_t>) {}, [] {});
  // Restored before any assertion, since a failing ASSERT returns and would leave the working
  // folder changed for later tests.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(installed) << installed.error();
  const std::string arguments = installer.arguments();
  EXPECT_TRUE(
      arguments.starts_with(std::string(kInstallHelper) + "\n" + working + "/-x/lumra-update-"))
      << arguments;
  EXPECT_EQ(installer.package(), feed_.package);
  // The relative download folder is emptied after the install, like an absolute one.
  EXPECT_TRUE(std::filesystem::is_empty(downloads_.path() / "-x"));
}

// A failure names its cause: pkexec's refusal or its absence, or the helper's reason from its
// last line, as one line of text within its bound.
TEST_F(UpdaterTest, ReportsAFailedInstallerAndRemovesTheDownload) {
  struct Case {
    // kNoPkexec stands for this case.
    int status;  // none: there is no pkexec
    std::string says;
    std::string text;
  };
  constexpr int kNoPkexec = -1;
  std::string cut_replacements;
  // 340 replacement characters: the expected text of the invalid-bytes case keeps that many and
  // then "...".
  for (int i = 0; i < 340; ++i) cut_replacements += "\uFFFD";
  // The expected errors quote pkexec's message without its final newline.
  const std::string dismissed = "Error executing command as another user: Request dismissed\n";
  const std::string no_agent =
      "Error executing command as another user: No authentication agent found.\n";
  // Only the helper's last line counts, and only the text after its "lumra-desktop update helper:
  // " prefix.
  const std::string apt_failed =
      "The following packages have unmet dependencies:\n"
      " lumra-desktop : Depends: lumra-missing but it is not installable\n"
      "E: Unable to correct problems, you have held broken packages.\n"
      "lumra-desktop update helper: lumra-desktop : Depends: lumra-missing but it is not "
      "installable; E: Unable to correct problems, you have held broken packages.\n";
  // Status 3 is reported generically; 126 and 127 are pkexec's refusals, with its message appended
  // when there is one; 65, 70 and 78 carry the helper's reason. In the control-character case each
  // C1 control, line or paragraph separator, direction mark or override and escape becomes one
  // space.
  const Case cases[] = {
      {3, "", "the installer failed with exit status 3"},
      {126, dismissed,
       "the update was not authorized: the password prompt was dismissed or refused: " +
           dismissed.substr(0, dismissed.size() - 1)},
      {127, no_agent,
       "the update could not be authorized: there is no authorization agent to ask for the "
       "password, or authentication failed: " +
           no_agent.substr(0, no_agent.size() - 1)},
      {127, "",
       "the update could not be authorized: there is no authorization agent to ask for "
       "the password, or authentication failed"},
      {65, "lumra-desktop update helper: the package's signature does not verify\n",
       "the package changed after its download: the package's signature does not verify"},
      {70, apt_failed,
       "the package manager could not install the update: lumra-desktop : Depends: "
       "lumra-missing but it is not installable; E: Unable to correct problems, you have held "
       "broken packages."},
      {78, "lumra-desktop update helper: the public key is not a minisign public-key file\n",
       "the update helper's compiled-in key is broken: the public key is not a minisign "
       "public-key file"},
      // Each byte that is no character becomes a character of three; the bound holds after.
      {70, "lumra-desktop update helper: " + std::string(2000, '\xff') + "\n",
       "the package manager could not install the update: " + cut_replacements + "..."},
      {70,
       "lumra-desktop update helper: E: a\u0085b\u009B31mc\u2028d\u2029e\u202Ef\u202Ag\u2066h"
       "\u2069i\u200Ej\u200Fk\x1b[0ml\n",
       "the package manager could not install the update: E: a b 31mc d e f g h i j k [0ml"},
      {kNoPkexec, "",
       "the installer could not be started: cannot run pkexec: " + core::os_error_text(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    feed_.package = package_content(5000);
    feed_.offer("0.2.0", signer_.signature_file(feed_.package));
    // For the kNoPkexec case PATH is narrowed to this empty folder, so pkexec cannot be found and
    // the error carries the ENOENT text.
    const TempDir empty;
    std::optional<ScopedEnvironmentVariable> no_pkexec;
    if (c.status == kNoPkexec) no_pkexec.emplace("PATH", empty.path().string());
    const std::optional<StandInInstaller> installer =
        c.status == kNoPkexec ? std::nullopt
                              : std::optional<StandInInstaller>(std::in_place, c.status, c.says);
    Progress progress;
    const auto installed = install(progress, PackageKind::Deb);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.text);
    // The download is removed on every kind of failure.
    EXPECT_TRUE(std::filesystem::is_empty(downloads_.path()));
  }
}

// A page installs what it downloaded when it wants to; the file may have changed by then,
// and is verified again first.
TEST_F(UpdaterTest, InstallingADownloadLaterVerifiesItAgain) {
  for (const PackageKind kind : {PackageKind::AppImage, PackageKind::Deb}) {
    SCOPED_TRACE(services::package_kind_name(kind));
    const StandInInstaller installer;
    feed_.package = package_content(1 << 20);
    feed_.offer("0.2.0", signer_.signature_file(feed_.package), feed_.package.size());
    const Updater checked = updater(kind);
    auto downloaded = checked.download(
        checked.check().value().value(), [](std::uint64_t, std::optional<std::uint64_t>) {}, [] {});
    ASSERT_TRUE(downloaded) << downloaded.error();
    const std::vector<std::string> folders = names_in(downloads_.path());
    ASSERT_EQ(folders.size(), 1u);
    // Overwritten with different content of the same size, after download verified the original.
    write_file(downloads_.path() / folders[0] / "package", package_content(1 << 20, 'z'));

    const auto installed = checked.install(*downloaded);
    ASSERT_FALSE(installed);
    // install verifies again before doing anything, for the AppImage and the helper path alike.
    EXPECT_EQ(installed.error(), "the package's signature does not verify");
    EXPECT_FALSE(installer.ran());
    EXPECT_EQ(read_file(target_), "old program");
  }
}

TEST_F(UpdaterTest, RunsNoInstallerForAPackageThatFailsVerification) {
  const StandInInstaller installer;
  feed_.package = package_content(5000);
  // The signature is over the package plus "!", so the download completes but fails verification.
  feed_.offer("0.2.0", signer_.signature_file(feed_.package + "!"));
  Progress progress;
  ASSERT_FALSE(install(progress, PackageKind::Deb));
  EXPECT_FALSE(installer.ran());
  // One finish means the whole download completed; the refusal came from verification, not from
  // the transfer.
  EXPECT_EQ(progress.finishes, 1);
  EXPECT_TRUE(std::filesystem::is_empty(downloads_.path()));
}

// detect_install_target takes the value of APPIMAGE and accepts only a regular, non-linked file of
// this user that starts with an ELF header and carries the type 2 mark; anything else yields
// another kind and an empty path.
TEST(UpdaterSettingsTest, ReplacesOnlyAnAppImageFileOfTheUserThatTheRuntimeNames) {
  const TempDir folder;
  const std::filesystem::path image = folder.path() / "Lumra.AppImage";
  // An ELF header whose padding carries the AppImage type 2 mark.
  const std::string elf_start = std::string(
      "\x7f"
      "ELF\x02\x01\x01\x00",
      8);
  // The three mark bytes follow the eight ELF bytes, then padding so the file is long enough to
  // read its header.
  write_file(image, elf_start + std::string("AI\x02", 3) + std::string(64, '\0'));
  // Creates the named entry in the folder with the given action and returns its path.
  const auto make = [&](const std::string& name,
                        const std::function<void(const std::filesystem::path&)>& how) {
    const std::filesystem::path path = folder.path() / name;
    how(path);
    return path.string();
  };
  struct Case {
    std::string name;
    std::optional<std::string> appimage;  // none: APPIMAGE unset
    bool trusted;
  };
  std::vector<Case> cases = {
      {"appimage", image.string(), true},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"relative", "Lumra.AppImage", false},
      {"missing", (folder.path() / "gone.AppImage").string(), false},
      {"link_to_appimage",
       make("link.AppImage",
            [&](const auto& path) { std::filesystem::create_symlink(image, path); }),
       false},
      {"folder",
       make("folder.AppImage", [](const auto& path) { std::filesystem::create_directory(path); }),
       false},
      {"fifo", make("fifo.AppImage", [](const auto& path) { ::mkfifo(path.c_str(), 0600); }),
       false},
      {"plain_elf",
       make("plain",
            [&](const auto& path) { write_file(path, elf_start + std::string(64, '\0')); }),
       false},
      {"type_1_appimage",
       make("type1.AppImage",
            [&](const auto& path) {
              // The same layout with the type 1 mark, which must not be accepted.
              write_file(path, elf_start + std::string("AI\x01", 3) + std::string(64, '\0'));
            }),
       false},
      {"mark_without_elf",
       make("script.AppImage",
            [](const auto& path) {
              // Eight bytes of script start where the ELF bytes would be, then the type 2 mark:
              // the mark alone is not enough.
              write_file(path, std::string("#!/bin/s"
                                           "AI\x02",
                                           11) +
                                   std::string(64, ' '));
            }),
       false},
      {"cut_short",
       make("short.AppImage", [&](const auto& path) { write_file(path, elf_start + "AI"); }),
       false},
  };
  // Only the superuser can give a file to another user.
  if (::geteuid() == 0) {
    cases.push_back({"other_users_appimage",
                     make("other.AppImage",
                          [&](const auto& path) {
                            // A copy of a valid image, so only its owner differs.
                            std::filesystem::copy_file(image, path);
                            EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                          }),
                     false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for an unset APPIMAGE.
    const InstallTarget target =
        services::detect_install_target(c.appimage ? c.appimage->c_str() : nullptr);
    if (c.trusted) {
      EXPECT_EQ(target.kind, PackageKind::AppImage);
      EXPECT_EQ(target.appimage, *c.appimage);
    } else {
      // A refused value must neither claim the AppImage kind nor leave a path behind.
      EXPECT_NE(target.kind, PackageKind::AppImage);
      EXPECT_TRUE(target.appimage.empty());
    }
  }
}

TEST(UpdaterSettingsTest, RefusesAKeyThatIsNoMinisignPublicKey) {
  UpdaterSettings settings;
  settings.endpoints = {"https://127.0.0.1/dl/latest.json"};
  settings.current_version = "0.1.2";
  for (const std::string& key :
       {std::string("not base64!"), base64_of("untrusted comment: x\nAAAA\n"), std::string()}) {
    settings.pubkey = key;
    EXPECT_FALSE(Updater::create(settings)) << key;
  }
}

}  // namespace
}  // namespace lumra::testing_support
