// How the program ends, watched from outside its process: the tray's quit, SIGTERM, SIGINT
// and SIGHUP alike cancel what is under way and leave none of the program's temporary files,
// and a start removes what an earlier run that crashed left. Each run gets a HOME and a
// temporary folder (TMPDIR) of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_harness.h"
#include "lumra/core/container/encoder.h"
#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/text/base64.h"
#include "program_run.h"
#include "services/transfer/download_folders.h"
#include "support/box_server.h"
#include "support/content.h"
#include "support/folder_contents.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {
namespace {

namespace fs = std::filesystem;

enum class QuitBy { Tray, Sigterm, Sigint, Sighup };

void quit(ProgramRun& run, QuitBy how) {
  switch (how) {
    case QuitBy::Tray:
      run.send("quit\n");
      break;
    case QuitBy::Sigterm:
      run.signal(SIGTERM);
      break;
    case QuitBy::Sigint:
      run.signal(SIGINT);
      break;
    case QuitBy::Sighup:
      run.signal(SIGHUP);
      break;
  }
}

const char* name_of(QuitBy how) {
  switch (how) {
    case QuitBy::Tray:
      return "tray";
    case QuitBy::Sigterm:
      return "SIGTERM";
    case QuitBy::Sigint:
      return "SIGINT";
    case QuitBy::Sighup:
      return "SIGHUP";
  }
  return "";
}

// Ends `run` the way `how` says and expects the clean exit of a quit.
void quit_and_expect_clean_exit(ProgramRun& run, QuitBy how) {
  quit(run, how);
  const std::optional<int> status = run.wait_for_end();
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

std::vector<std::string> tray_folders(const fs::path& temp) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(temp)) {
    if (name.starts_with("lumra-tray-") && fs::exists(temp / name / "lumra-tray.png"))
      found.push_back(name);
  }
  return found;
}

std::string js_call(const std::string& command, const shell::Json& args) {
  return "NativeBridge.core.invoke(" + shell::Json(command).dump() + ", " + args.dump() + ")";
}

TEST(Quit, DuringADownloadLeavesNothingOfIt) {
  for (const QuitBy how : {QuitBy::Tray, QuitBy::Sigterm}) {
    SCOPED_TRACE(name_of(how));
    BoxServer server;
    core::EncodedContainer container =
        core::encode_container(random_content(3 * core::kChunkSize - 100, 7), "secret.bin").value();
    const std::string box_id = server.add_box(container);
    // The second piece never comes: the first one's plaintext is written by then.
    server.script(BoxRoute::ChunkGet, 1, {BoxFault::delayed(std::chrono::minutes(5))});
    TempDir home;
    TempDir temp;
    TempDir dest;
    const std::string script =
        js_call("lumra_download_file",
                {{"boxId", box_id},
                 {"fileKeyB64url", core::base64url_encode(container.fileKey.span())},
                 {"destDir", dest.path().string()},
                 {"baseUrl", server.base_url()}}) +
        "; return 0;";
    ProgramRun probe(LUMRA_QUIT_PROBE, {script}, home.path(), temp.path());
    ASSERT_TRUE(wait_until([&] { return !server.requests(BoxRoute::ChunkGet, 1).empty(); }));

    quit_and_expect_clean_exit(probe, how);
    EXPECT_EQ(names_in(dest.path()), std::vector<std::string>{});
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{});
  }
}

TEST(Quit, SignalsTakeTheTrayIconFolderAway) {
  for (const QuitBy how : {QuitBy::Sigterm, QuitBy::Sigint, QuitBy::Sighup}) {
    SCOPED_TRACE(name_of(how));
    TempDir home;
    TempDir temp;
    ProgramRun program(LUMRA_DESKTOP_BINARY, {}, home.path(), temp.path());
    ASSERT_TRUE(wait_until([&] { return !tray_folders(temp.path()).empty(); }));

    quit_and_expect_clean_exit(program, how);
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{});
  }
}

// Runs the quit probe's page with `opening` and then a tray icon of the page's own, quits it
// each way in `ways` once the icon's folder is there, and expects a clean exit that leaves
// nothing in the temporary folder.
void expect_page_quit_leaves_nothing(const std::string& opening,
                                     std::initializer_list<QuitBy> ways) {
  const std::string script =
      opening + "const image = await " +
      js_call("plugin:image|new", {{"rgba", {255, 0, 0, 255}}, {"width", 1}, {"height", 1}}) +
      "; await NativeBridge.core.invoke('plugin:tray|new', {options: {id: 'chat', icon: image}});"
      " return 0;";
  for (const QuitBy how : ways) {
    SCOPED_TRACE(name_of(how));
    TempDir home;
    TempDir temp;
    ProgramRun probe(LUMRA_QUIT_PROBE, {script}, home.path(), temp.path());
    ASSERT_TRUE(wait_until([&] { return !tray_folders(temp.path()).empty(); }));

    quit_and_expect_clean_exit(probe, how);
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{});
  }
}

TEST(Quit, APageTrayIconsFolderGoesOnEveryQuit) {
  expect_page_quit_leaves_nothing("",
                                  {QuitBy::Tray, QuitBy::Sigterm, QuitBy::Sigint, QuitBy::Sighup});
}

// Whether a thread of the process `pid` is inside the system call `number` now.
bool has_thread_in_call(pid_t pid, long number) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::ifstream call(task.path() / "syscall");
    long current = -1;
    if (call >> current && current == number) return true;
  }
  return false;
}

enum class HungWait { Waits, NoFuse, Failed };

// Waits until the start's sweep of the download folders, in a program started through
// lumra_hung_folder_probe, waits on the hung folder in the call that opens it.
HungWait wait_for_sweep_on_hung_folder(ProgramRun& program) {
  const bool waits = wait_until(
      [&] { return has_ended(program.pid()) || has_thread_in_call(program.pid(), SYS_openat2); });
  if (has_ended(program.pid())) {
    const std::optional<int> status = program.wait_for_end();
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 77) return HungWait::NoFuse;
    ADD_FAILURE() << "the program ended by itself, wait status " << status.value_or(-1);
    return HungWait::Failed;
  }
  if (!waits) ADD_FAILURE() << "no thread of the program waits on the folder";
  return waits ? HungWait::Waits : HungWait::Failed;
}

// The start sweeps the folders downloads were saved into; one on a network share that
// stopped answering must not keep the program from ending when it is told to.
TEST(Quit, SigtermEndsTheProgramWhileARememberedFolderHangs) {
  TempDir home;
  TempDir temp;
  TempDir share;
  ASSERT_TRUE(services::remember_download_folder(
      services::download_folders_file(home.path().c_str()), share.path()));
  ProgramRun program(LUMRA_HUNG_FOLDER_PROBE, {share.path().string(), LUMRA_DESKTOP_BINARY},
                     home.path(), temp.path());
  const HungWait waiting = wait_for_sweep_on_hung_folder(program);
  if (waiting == HungWait::NoFuse) GTEST_SKIP() << "this machine gives the test no FUSE mount";
  ASSERT_EQ(waiting, HungWait::Waits);
  quit_and_expect_clean_exit(program, QuitBy::Sigterm);
}

// The server of the share that hangs, as lumra_hung_folder_probe --server-pid left it: once
// it ends, every wait on the share ends.
class HungShareServer {
 public:
  explicit HungShareServer(fs::path pid_file) : pid_file_(std::move(pid_file)) {}
  HungShareServer(const HungShareServer&) = delete;
  HungShareServer& operator=(const HungShareServer&) = delete;
  ~HungShareServer() { end(); }
  void end() const {
    pid_t pid = 0;
    if (std::ifstream(pid_file_) >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

 private:
  fs::path pid_file_;
};

// A program told to end while a thread of it waits on a share that hangs for good leaves
// that thread behind, and the home free: the next start takes it, while the thread still
// waits.
TEST(Quit, AThreadLeftOnAHungShareKeepsNoLaterStartFromTheHome) {
  TempDir home;
  TempDir temp;
  TempDir share;
  TempDir server_folder;
  const fs::path lock = home.path() / ".local" / "share" / "lumra-chat" / "instance.lock";
  ASSERT_TRUE(services::remember_download_folder(
      services::download_folders_file(home.path().c_str()), share.path()));
  ProgramRun program(LUMRA_HUNG_FOLDER_PROBE,
                     {"--server-pid", (server_folder.path() / "pid").string(),
                      share.path().string(), LUMRA_DESKTOP_BINARY},
                     home.path(), temp.path());
  // Ended before the program, whose last thread ends only with it.
  const HungShareServer server(server_folder.path() / "pid");
  const HungWait waiting = wait_for_sweep_on_hung_folder(program);
  if (waiting == HungWait::NoFuse) GTEST_SKIP() << "this machine gives the test no FUSE mount";
  ASSERT_EQ(waiting, HungWait::Waits);
  ASSERT_EQ(lock_holder(lock), program.pid());

  program.signal(SIGTERM);
  TempDir next_temp;
  ProgramRun next(LUMRA_DESKTOP_BINARY, {}, home.path(), next_temp.path());
  EXPECT_TRUE(wait_until([&] { return lock_holder(lock) == next.pid() || has_ended(next.pid()); }));
  EXPECT_EQ(lock_holder(lock), next.pid()) << "the ending program kept the home";
  EXPECT_TRUE(has_thread_in_call(program.pid(), SYS_openat2))
      << "the thread on the share did not outlive the program's end";
  // The tray is made after the signals are taken.
  ASSERT_TRUE(wait_until([&] { return !tray_folders(next_temp.path()).empty(); }));
  quit_and_expect_clean_exit(next, QuitBy::Sigterm);

  server.end();
  const std::optional<int> status = program.wait_for_end();
  ASSERT_TRUE(status) << "the program did not end once the share answered";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// Whether the signal is in one of the masks /proc tells of a process ("SigIgn", "SigCgt").
bool in_signal_mask(pid_t pid, std::string_view mask, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(std::string(mask) + ":")) continue;
    const unsigned long long bits = std::stoull(line.substr(mask.size() + 1), nullptr, 16);
    return ((bits >> (signal - 1)) & 1U) != 0;
  }
  ADD_FAILURE() << "no " << mask << " for process " << pid;
  return false;
}

TEST(Quit, SighupStaysIgnoredForAProgramStartedWithItIgnored) {
  TempDir home;
  TempDir temp;
  ProgramRun program("/usr/bin/nohup", {LUMRA_DESKTOP_BINARY}, home.path(), temp.path());
  // The tray is made after the signals are taken.
  ASSERT_TRUE(wait_until([&] { return !tray_folders(temp.path()).empty(); }));
  EXPECT_TRUE(in_signal_mask(program.pid(), "SigIgn", SIGHUP));
  EXPECT_FALSE(in_signal_mask(program.pid(), "SigCgt", SIGHUP));

  program.signal(SIGHUP);
  quit_and_expect_clean_exit(program, QuitBy::Sigterm);
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{});
}

// What the program's own page opens does not hold the quit: a print dialog and a file
// dialog are up (print() returned, and the file dialog is shown before the tray call is
// taken) when the tray icon's folder appears.
TEST(Quit, EndsPromptlyWithThePagesPrintAndFileDialogsOpen) {
  expect_page_quit_leaves_nothing("print(); NativeBridge.dialog.open({});",
                                  {QuitBy::Tray, QuitBy::Sigterm});
}

// Held with an exclusive flock, as a running instance holds its temporaries.
core::UniqueFd held(const fs::path& path, int flags) {
  core::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  EXPECT_TRUE(fd && ::flock(fd.get(), LOCK_EX) == 0) << path;
  return fd;
}

TEST(Start, RemovesWhatACrashedRunLeftButNothingInUseOrOfOtherNames) {
  TempDir home;
  TempDir temp;
  const fs::path vault = home.path() / "Lumra";
  for (const char* folder : {"Inbox", "Vault", "DropToEncrypt"})
    fs::create_directories(vault / folder);
  // A folder a download was saved into, where a stick's file system showed its staged file.
  TempDir saved_into;
  ASSERT_TRUE(services::remember_download_folder(
      services::download_folders_file(home.path().c_str()), saved_into.path()));
  const fs::path state = home.path() / ".local" / "share" / "lumra-chat";
  const std::vector<fs::path> stale = {
      // Writes of the program's state files that a crash or a power cut cut short.
      state / ".download-folders.4242.0123456789abcdef.tmp",
      state / ".bootstrap-envelope.json.4242.fedcba9876543210.tmp",
      vault / "Inbox" / ".lumra-0123456789abcdef.tmp",
      vault / "Vault" / ".lumra-00000000000000ff.tmp",
      vault / "DropToEncrypt" / ".lumra-abcdefabcdefabcd.tmp",
      // An erasure's record without its plaintext: the erasure was done.
      vault / "DropToEncrypt" / ".lumra-erase-00000000000000bb.record",
      saved_into.path() / ".lumra-0fedcba987654321.tmp",
      temp.path() / "lumra-update-Ab12Cd",
      temp.path() / "lumra-tray-xY34zW",
  };
  for (const fs::path& path : stale) {
    if (path.filename().string().starts_with(".")) {
      write_file(path, "left by a crash");
    } else {
      fs::create_directory(path);
      write_file(path / "package", "left by a crash");
    }
  }
  const std::vector<fs::path> kept = {
      vault / "Inbox" / ".lumra-1111111111111111.tmp",  // held by a running instance
      temp.path() / "lumra-update-Held01",              // held by a running instance
      vault / "DropToEncrypt" / ".lumra-erase-0123456789abcdef",
      vault / "Inbox" / ".lumra-download-AbCdEf.part",
      vault / "Inbox" / "report.pdf",
      temp.path() / "lumra-updater",
      state / ".download-folders.4242.0123456789abcdef.tmp.part",
  };
  for (const fs::path& path : kept) write_file(path, "kept");
  fs::remove(temp.path() / "lumra-update-Held01");
  fs::create_directory(temp.path() / "lumra-update-Held01");
  // Named like the program's own, but of another shape: a link, a folder holding a folder.
  const fs::path linked_record = vault / "DropToEncrypt" / ".lumra-erase-00000000000000aa.record";
  fs::create_symlink(home.path() / "outside.txt", linked_record);
  const fs::path tray_shaped_otherwise = temp.path() / "lumra-tray-Sub001";
  fs::create_directories(tray_shaped_otherwise / "inner");
  write_file(tray_shaped_otherwise / "lumra-tray.png", "kept");
  const core::UniqueFd held_file = held(kept[0], O_RDONLY);
  const core::UniqueFd held_folder = held(kept[1], O_RDONLY | O_DIRECTORY);

  ProgramRun program(LUMRA_DESKTOP_BINARY, {}, home.path(), temp.path());
  ASSERT_TRUE(wait_until([&] {
    return std::none_of(stale.begin(), stale.end(),
                        [](const fs::path& path) { return fs::exists(path); });
  }));
  quit_and_expect_clean_exit(program, QuitBy::Sigterm);
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(linked_record));
  EXPECT_EQ(names_in(tray_shaped_otherwise), (std::vector<std::string>{"inner", "lumra-tray.png"}));
}

}  // namespace
}  // namespace lumra::testing_support
