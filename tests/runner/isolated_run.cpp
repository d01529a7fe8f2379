// Runs one test process in a place of its own, so that no test sees what another test or
// program leaves in shared places, and nothing it leaves outlives it:
//   lumra_isolated_run <program> [arguments...]
// The program gets a new HOME, TMPDIR and XDG_RUNTIME_DIR in a fresh folder under the
// temporary folder this runner was given, with the other XDG base folders following HOME.
// (The runtime folder also keeps the sockets of WebKit's sandbox short of the length limit
// of a socket's path, which a home folder deep down could exceed.) The runner adopts every
// descendant that loses its parent (WebKit's helper processes outlive a test process that
// ended or killed a program, and write their caches as they go), waits for them after the
// program has ended, ends those still running after a generous bound, and only then
// removes the folder. Its exit status is the program's.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long descendants left behind get to end by themselves once the program has ended.
constexpr auto kDescendantsGrace = 10s;

volatile sig_atomic_t program_pid = 0;

// ctest and a developer's Ctrl-C stop the runner; the program is stopped the same way, so
// that the runner can still clean up after it.
void forward_signal(int number) {
  if (program_pid > 0) ::kill(program_pid, number);
}

void forward_stop_signals() {
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
}

// The fresh folder, with the program's home, temporary and runtime folders in it.
fs::path make_place() {
  std::string pattern = (fs::temp_directory_path() / "lumra-run-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("lumra_isolated_run: cannot make a folder for the test");
    std::exit(1);
  }
  const fs::path place = pattern;
  fs::create_directory(place / "home");
  fs::create_directory(place / "tmp");
  fs::create_directory(place / "run");
  fs::permissions(place / "run", fs::perms::owner_all);
  return place;
}

void enter_place(const fs::path& place) {
  setenv("HOME", (place / "home").c_str(), 1);
  setenv("TMPDIR", (place / "tmp").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (place / "run").c_str(), 1);
  for (const char* variable :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    unsetenv(variable);
  }
}

pid_t start_program(char** argv) {
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
  if (error != 0) {
    std::fprintf(stderr, "lumra_isolated_run: cannot start %s: %s\n", argv[0],
                 std::strerror(error));
    return -1;
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The runner's children now: the adopted descendants, as the kernel lists them.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (pid_t pid = 0; list >> pid;) found.push_back(pid);
  return found;
}

// Reaps every adopted descendant; those still running after the grace are killed.
void reap_descendants() {
  const auto give_up_at = std::chrono::steady_clock::now() + kDescendantsGrace;
  while (true) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return;
    if (reaped > 0) continue;
    if (std::chrono::steady_clock::now() >= give_up_at) {
      for (const pid_t pid : children()) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(20ms);
  }
}

void remove_place(const fs::path& place) {
  std::error_code error;
  fs::remove_all(place, error);
  if (error) {
    std::fprintf(stderr, "lumra_isolated_run: cannot remove %s: %s\n", place.c_str(),
                 error.message().c_str());
  }
}

// Ends the runner as the program ended, by the same signal when a signal ended it; the
// program's core file, if any, is the one that tells, so the runner writes none.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lumra_isolated_run <program> [arguments...]\n");
    return 2;
  }
  const fs::path place = make_place();
  enter_place(place);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  forward_stop_signals();

  const pid_t pid = start_program(argv + 1);
  if (pid < 0) {
    remove_place(place);
    return 127;
  }
  program_pid = pid;
  const int status = wait_for(pid);
  program_pid = 0;
  reap_descendants();
  remove_place(place);
  end_as(status);
}
