#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_harness.h"
#include "support/scoped_environment.h"

namespace lumra::testing_support {

// One run of a program with its own HOME and TMPDIR, and the variables of `environment`
// ("NAME=value") set or replaced; its standard input is a pipe the test writes to, and its
// standard error goes to `standard_error` when one is named. A run still going when the test
// ends is killed.
class ProgramRun {
 public:
  ProgramRun(const char* program, const std::vector<std::string>& arguments,
             const std::filesystem::path& home, const std::filesystem::path& temp,
             const std::vector<std::string>& environment_changes = {},
             const std::optional<std::filesystem::path>& standard_error = std::nullopt) {
    std::vector<std::string> changes{"HOME=" + home.string(), "TMPDIR=" + temp.string()};
    changes.insert(changes.end(), environment_changes.begin(), environment_changes.end());
    std::vector<std::string> environment = environment_with(changes);
    std::vector<char*> env;
    for (std::string& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (standard_error) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standard_error->c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    const int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    input_ = input[1];
    if (spawned != 0) throw std::runtime_error("cannot start " + std::string(program));
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(input_);
  }

  void send(std::string_view line) const {
    ASSERT_GT(::write(input_, line.data(), line.size()), 0);
  }
  void signal(int number) const { ::kill(pid_, number); }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The wait status once the program has ended, or none when it still runs after a generous
  // bound.
  std::optional<int> wait_for_end() {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return std::nullopt;
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// Whether the process `pid` has ended, reaped or not.
inline bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The process that holds the lock file at `path`, from the kernel's table of locks; 0 when
// none does.
inline pid_t lock_holder(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:131 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind >> mode >> access >> pid >> file;
    if (kind == "FLOCK" && file.ends_with(":" + std::to_string(status.st_ino)))
      return static_cast<pid_t>(std::stoi(pid));
  }
  return 0;
}

}  // namespace lumra::testing_support
