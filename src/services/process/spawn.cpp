#include "services/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/text/os_error.h"

extern char** environ;

namespace lumra::services {
namespace {

// Owns the attribute and file-action objects for the length of one spawn.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};

  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The program ignores SIGPIPE and its threads may block signals; a child would inherit
// both and, for example, never die of a write to a closed pipe.
int reset_signals(posix_spawnattr_t& attributes) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (const int failed = posix_spawnattr_setsigdefault(&attributes, &all); failed != 0)
    return failed;
  if (const int failed = posix_spawnattr_setsigmask(&attributes, &none); failed != 0) return failed;
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

void reap_in_background(pid_t child) {
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
  }).detach();
}

// `output`, when not negative, becomes the child's standard output, and its standard error
// too when `captured` says so.
Result<pid_t, std::string> start_clean(const std::vector<std::string>& arguments, int output = -1,
                                       Captured captured = Captured::Output) {
  if (arguments.empty()) return unexpected(core::os_error_text(EINVAL));
  SpawnSetup setup;
  if (const int failed = reset_signals(setup.attributes); failed != 0)
    return unexpected(core::os_error_text(failed));
  for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
    if (output < 0 || (standard == STDERR_FILENO && captured == Captured::Output)) break;
    if (const int failed = posix_spawn_file_actions_adddup2(&setup.actions, output, standard);
        failed != 0) {
      return unexpected(core::os_error_text(failed));
    }
  }
  // Descriptors opened without close-on-exec by any library must not leak into the child.
  if (const int failed = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); failed != 0) {
    return unexpected(core::os_error_text(failed));
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (const int failed =
          posix_spawnp(&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
      failed != 0) {
    return unexpected(core::os_error_text(failed));
  }
  return child;
}

Result<int, std::string> wait_for_exit(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) return unexpected(core::os_error_text(errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

Result<pid_t, std::string> spawn_detached(const std::vector<std::string>& arguments) {
  auto child = start_clean(arguments);
  if (child) reap_in_background(*child);
  return child;
}

Result<int, std::string> run_and_wait(const std::vector<std::string>& arguments) {
  auto child = start_clean(arguments);
  if (!child) return unexpected(std::move(child.error()));
  return wait_for_exit(*child);
}

Result<FinishedProgram, std::string> run_and_capture(const std::vector<std::string>& arguments,
                                                     std::size_t max_output_bytes,
                                                     Captured captured) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return unexpected(core::os_error_text(errno));
  const core::UniqueFd reading(ends[0]);
  core::UniqueFd writing(ends[1]);
  auto child = start_clean(arguments, writing.get(), captured);
  if (!child) return unexpected(std::move(child.error()));
  writing = core::UniqueFd();
  // Read to the end even past the limit, so that the program never blocks on a full pipe.
  FinishedProgram finished;
  std::array<char, 1 << 14> block{};
  for (;;) {
    const ssize_t count = ::read(reading.get(), block.data(), block.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    finished.output.append(block.data(), static_cast<std::size_t>(count));
    if (finished.output.size() > 2 * max_output_bytes + block.size())
      finished.output.erase(0, finished.output.size() - max_output_bytes);
  }
  if (finished.output.size() > max_output_bytes)
    finished.output.erase(0, finished.output.size() - max_output_bytes);
  auto status = wait_for_exit(*child);
  if (!status) return unexpected(std::move(status.error()));
  finished.status = *status;
  return finished;
}

}  // namespace lumra::services
