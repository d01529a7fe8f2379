#include "services/process/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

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

Result<pid_t, std::string> start_clean(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return unexpected(core::os_error_text(EINVAL));
  SpawnSetup setup;
  if (const int failed = reset_signals(setup.attributes); failed != 0)
    return unexpected(core::os_error_text(failed));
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

}  // namespace

Result<pid_t, std::string> spawn_detached(const std::vector<std::string>& arguments) {
  auto child = start_clean(arguments);
  if (child) reap_in_background(*child);
  return child;
}

Result<int, std::string> run_and_wait(const std::vector<std::string>& arguments) {
  auto child = start_clean(arguments);
  if (!child) return unexpected(std::move(child.error()));
  int status = 0;
  while (waitpid(*child, &status, 0) == -1) {
    if (errno != EINTR) return unexpected(core::os_error_text(errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace lumra::services
