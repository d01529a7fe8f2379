// The folders downloads were staged in, remembered so that a start removes what a run
// killed during a download left there: on a stick without unnamed files, a hidden staged
// file with plaintext in it.
#include "services/transfer/download_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lumra/core/container/encoder.h"
#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/text/base64.h"
#include "support/box_server.h"
#include "support/content.h"
#include "support/exfat_mount.h"
#include "support/failing_folder_sync.h"
#include "support/folder_contents.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

const std::string kLeftover = ".lumra-0123456789abcdef.tmp";

bool poll_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void remember(const fs::path& list, const fs::path& folder) {
  auto remembered = services::remember_download_folder(list, folder);
  ASSERT_TRUE(remembered.has_value()) << remembered.error();
}

// A process of the download probe, killed when the test is done with it.
class DownloadProbe {
 public:
  explicit DownloadProbe(std::vector<std::string> words) {
    words.insert(words.begin(), LUMRA_DOWNLOAD_PROBE);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  DownloadProbe(const DownloadProbe&) = delete;
  DownloadProbe& operator=(const DownloadProbe&) = delete;
  ~DownloadProbe() { kill(); }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// The names in `folder` of the hidden shape a staged download has, with their sizes.
std::string staged_files_in(const fs::path& folder) {
  std::string found;
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with(".lumra-") && name.ends_with(".tmp"))
      found += "staged file of " + std::to_string(fs::file_size(folder / name)) + " bytes; ";
  }
  return found;
}

// Kills a download into `dest` while it waits for its second chunk, with the first one's
// plaintext written where the file system shows it, then sweeps as a start does. Tells
// what `dest` held after the kill and after the sweep.
std::string kill_download_and_sweep(const fs::path& dest, const fs::path& list) {
  BoxServer server;
  core::EncodedContainer container =
      core::encode_container(random_content(3 * core::kChunkSize - 100, 7), "secret.bin").value();
  const std::string box_id = server.add_box(container);
  server.script(BoxRoute::ChunkGet, 1, {BoxFault::delayed(std::chrono::minutes(5))});
  DownloadProbe probe({server.base_url(), dest.string(), box_id,
                       core::base64url_encode(container.fileKey.span()), list.string()});
  if (!poll_until([&] { return !server.requests(BoxRoute::ChunkGet, 1).empty(); }))
    return "the download never asked for its second chunk";
  // Where staged files have names, the first chunk's plaintext shows in one.
  (void)poll_until([&] { return !staged_files_in(dest).empty() || names_in(dest).empty(); });
  (void)poll_until([&] {
    const std::string staged = staged_files_in(dest);
    return staged.empty() ||
           staged.find(std::to_string(core::kChunkSize) + " bytes") != std::string::npos;
  });
  probe.kill();
  std::string report = "after the kill: " + staged_files_in(dest);
  services::remove_download_leftovers(list);
  std::string left;
  for (const std::string& name : names_in(dest)) left += name + "; ";
  return report + "after the start: " + left;
}

TEST(DownloadFolders, AStartRemovesWhatADownloadKilledOnAStickLeft) {
  TempDir home;
  const fs::path list = services::download_folders_file(home.path().c_str());
  TempDir dest;
  // Unnamed, on a file system that has them: nothing to see at any time.
  EXPECT_EQ(kill_download_and_sweep(dest.path(), list), "after the kill: after the start: ");

  const ExfatImage stick;
  const auto answer =
      stick.run_mounted_at(dest.path(), [&] { return kill_download_and_sweep(dest.path(), list); });
  if (const auto why = why_not_run(answer)) GTEST_SKIP() << *why;
  EXPECT_EQ(*answer, "after the kill: staged file of " + std::to_string(core::kChunkSize) +
                         " bytes; after the start: ");
}

// Only what has the exact shape of a staged file, is this user's regular file and is held
// by nobody goes, and only in a remembered folder reached without a symbolic link.
TEST(DownloadFolders, AStartRemovesOnlyAbandonedStagedFilesInRememberedFolders) {
  TempDir home;
  const fs::path list = services::download_folders_file(home.path().c_str());
  TempDir root;
  const fs::path saved = root.path() / "saved";
  const fs::path linked_to = root.path() / "linked-to";
  const fs::path moved = root.path() / "moved";
  const fs::path forgotten = root.path() / "forgotten";
  for (const fs::path& folder : {saved, linked_to, moved, forgotten}) {
    fs::create_directory(folder);
    write_file(folder / kLeftover, "plaintext");
  }
  remember(list, saved);
  // Chosen through a link: the folder it leads to is what is remembered.
  fs::create_directory_symlink(linked_to, root.path() / "link");
  remember(list, root.path() / "link");
  // Moved away since, and a link put in its place: the list means no folder behind a link.
  remember(list, moved);
  fs::rename(moved, root.path() / "moved-away");
  fs::create_directory_symlink(root.path() / "moved-away", moved);

  const std::vector<std::string> others = {".lumra-0123456789ABCDEF.tmp", "notes.txt",
                                           ".lumra-0123456789abcdef.tmp.part"};
  for (const std::string& name : others) write_file(saved / name, "kept");
  const std::string held = ".lumra-1111111111111111.tmp";
  write_file(saved / held, "a running download's");
  const core::UniqueFd holder(::open((saved / held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  fs::create_symlink(root.path() / "forgotten" / kLeftover, saved / ".lumra-2222222222222222.tmp");

  services::remove_download_leftovers(list);
  std::vector<std::string> kept = others;
  kept.push_back(held);
  kept.push_back(".lumra-2222222222222222.tmp");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(saved), kept);
  EXPECT_EQ(names_in(linked_to), std::vector<std::string>{});
  EXPECT_EQ(names_in(root.path() / "moved-away"), std::vector<std::string>{kLeftover});
  EXPECT_EQ(names_in(forgotten), std::vector<std::string>{kLeftover});
}

// The list keeps the folders used most recently, each once, and a damaged list harms
// nothing.
TEST(DownloadFolders, TheListKeepsTheMostRecentlyUsedFoldersAndSurvivesDamage) {
  TempDir home;
  const fs::path list = services::download_folders_file(home.path().c_str());
  TempDir root;
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i <= services::kMaxRememberedDownloadFolders; ++i) {
    folders.push_back(root.path() / ("folder\n" + std::to_string(i)));
    fs::create_directory(folders.back());
    write_file(folders.back() / kLeftover, "plaintext");
    remember(list, folders.back());
    // Used again: it moves to the front, and the second folder is now the one used longest
    // ago.
    if (i == 1) remember(list, folders.front());
  }
  services::remove_download_leftovers(list);
  EXPECT_EQ(names_in(folders[1]), std::vector<std::string>{kLeftover});
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(names_in(folders[i]), std::vector<std::string>{}) << i;
  }

  for (const std::string& damaged :
       {std::string("relative/folder") + '\0', std::string(1 << 20, 'x'),
        root.path().string() + "/../" + folders[1].filename().string() + '\0'}) {
    write_file(folders[1] / kLeftover, "plaintext");
    write_file(list, damaged);
    services::remove_download_leftovers(list);
    EXPECT_EQ(names_in(folders[1]), std::vector<std::string>{kLeftover});
  }
  remember(list, folders[1]);
  services::remove_download_leftovers(list);
  EXPECT_EQ(names_in(folders[1]), std::vector<std::string>{});
}

// A folder remembered is on disk once the download goes on: a power cut right after must
// not take the list back, so a list folder that cannot be synced is an error.
TEST(DownloadFolders, AListFolderThatCannotBeSyncedIsAnError) {
  TempDir home;
  const fs::path list = services::download_folders_file(home.path().c_str());
  TempDir saved;
  remember(list, saved.path());
  TempDir other;
  const FailingFolderSync failing(list.parent_path());
  auto remembered = services::remember_download_folder(list, other.path());
  ASSERT_FALSE(remembered.has_value());
  EXPECT_EQ(remembered.error(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace lumra::testing_support
