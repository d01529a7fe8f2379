#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "lumra/core/result.h"

namespace lumra::testing_support {

// Whether the calling thread is the only one of this process.
inline bool is_single_threaded() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8)) == 1;
  }
  return false;
}

struct ForkedChild {
  int status = 0;  // as waitpid gives it
  std::string output;
};

// Runs `body` in a forked child, which writes the text `body` returns to a pipe and exits
// with status 0 (1 when that write fails); `body` may also end the child itself with
// _exit. Gives the child's wait status and output, or why it could not run.
//
// A lock that another thread holds at the fork (the allocator's, OpenSSL's, GLib's)
// would stay locked in the child for good; so this runs only while the process has no
// other thread, and `body` starts whatever it needs itself.
inline Result<ForkedChild, std::string> run_in_forked_child(
    const std::function<std::string()>& body) {
  if (!is_single_threaded()) {
    return unexpected(std::string(
        "other threads are running, so a forked child could find a lock held for good"));
  }
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return unexpected(std::string("cannot make a pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return unexpected(std::string("cannot fork"));
  }
  if (pid == 0) {
    ::close(pipe_ends[0]);
    const std::string answer = body();
    const bool written =
        ::write(pipe_ends[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  ForkedChild child;
  char buffer[4096];
  for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    child.output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  if (::waitpid(pid, &child.status, 0) != pid)
    return unexpected(std::string("cannot run the child"));
  return child;
}

// A process that holds what this one had open or mapped at the fork, until it is ended. Its
// child only pauses, so it may be made while other threads run.
class ForkedHolder {
 public:
  ForkedHolder() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ForkedHolder(const ForkedHolder&) = delete;
  ForkedHolder& operator=(const ForkedHolder&) = delete;
  ~ForkedHolder() { end(); }
  [[nodiscard]] bool started() const { return pid_ > 0; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace lumra::testing_support
