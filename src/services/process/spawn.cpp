#include "services/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "lumra/core/engine/unique_fd.h"
#include "lumra/core/text/os_error.h"

extern char** environ;

namespace lumra::services {
namespace {

constexpr std::size_t kReadBlockBytes = std::size_t{1} << 14;
// What a pipe holds at most unless the system's pipe-max-size was raised: all that a program
// that has ended can have left in it.
constexpr std::size_t kMaxBytesLeftInPipe = std::size_t{1} << 20;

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

// Where a child's standard output and error go: a descriptor of this program's, or, when
// negative, wherever this program's own go.
struct Redirection {
  int output = -1;
  int errors = -1;
};

Result<pid_t, std::string> start_clean(const std::vector<std::string>& arguments,
                                       Redirection redirection = {}) {
  if (arguments.empty()) return unexpected(core::os_error_text(EINVAL));
  SpawnSetup setup;
  if (const int failed = reset_signals(setup.attributes); failed != 0)
    return unexpected(core::os_error_text(failed));
  for (const auto& [from, standard] : {std::pair{redirection.output, STDOUT_FILENO},
                                       std::pair{redirection.errors, STDERR_FILENO}}) {
    if (from < 0) continue;
    if (const int failed = posix_spawn_file_actions_adddup2(&setup.actions, from, standard);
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

// One of a child's streams as this program reads it: the end of the pipe it writes into,
// and the end of what it wrote. The descriptor is closed once every writer has let go.
struct CapturedStream {
  core::UniqueFd reading;
  std::string* kept = nullptr;
};

// The pipes of a child's captured streams: the ends this program reads, and the ends the
// child writes into, which it is given as `redirection` says.
struct Capture {
  std::vector<CapturedStream> streams;
  std::vector<core::UniqueFd> writing;
  Redirection redirection;

  // A pipe whose read end is a stream kept in `kept`; gives its write end.
  Result<int, std::string> add_pipe(std::string& kept) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return unexpected(core::os_error_text(errno));
    streams.push_back({core::UniqueFd(ends[0]), &kept});
    writing.emplace_back(ends[1]);
    return ends[1];
  }
};

Result<Capture, std::string> open_capture(Captured captured, FinishedProgram& finished) {
  Capture capture;
  const auto output = capture.add_pipe(finished.output);
  if (!output) return unexpected(output.error());
  capture.redirection.output = *output;
  if (captured == Captured::OutputAndErrors) capture.redirection.errors = *output;
  if (captured == Captured::OutputAndErrorsApart) {
    const auto errors = capture.add_pipe(finished.errors);
    if (!errors) return unexpected(errors.error());
    capture.redirection.errors = *errors;
  }
  return capture;
}

// Reads once what the stream holds: the number of bytes read, 0 at its end, and -1 when
// a non-blocking stream holds nothing now or reading fails. However much comes, only the
// end is kept, trimmed seldom.
ssize_t read_some(CapturedStream& stream, std::size_t max_bytes) {
  std::array<char, kReadBlockBytes> block{};
  for (;;) {
    const ssize_t count = ::read(stream.reading.get(), block.data(), block.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return count;
    std::string& kept = *stream.kept;
    kept.append(block.data(), static_cast<std::size_t>(count));
    if (kept.size() > 2 * max_bytes + block.size()) kept.erase(0, kept.size() - max_bytes);
    return count;
  }
}

// Reads the streams as they come, so that the program never blocks on a full pipe, until it
// ends. A process it leaves behind may hold its streams for as long as it likes, so their end
// does not mark the program's; only where its end cannot be watched (`exited` negative, on a
// kernel without pidfd_open) does the reading go on until every holder has let go.
void read_until_exit(std::vector<CapturedStream>& streams, int exited, std::size_t max_bytes) {
  std::vector<pollfd> watched;
  for (const CapturedStream& stream : streams)
    watched.push_back({.fd = stream.reading.get(), .events = POLLIN, .revents = 0});
  // poll passes over a negative descriptor.
  watched.push_back({.fd = exited, .events = POLLIN, .revents = 0});
  while (std::ranges::any_of(streams, [](const CapturedStream& s) { return bool(s.reading); })) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched.back().revents != 0) return;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (watched[i].revents == 0 || read_some(streams[i], max_bytes) > 0) continue;
      streams[i].reading = core::UniqueFd();
      watched[i].fd = -1;
    }
  }
}

// Everything the program wrote before it ended is in the pipe already; what another holder
// adds meanwhile is read too, but not waited for, and the bound stops one that never pauses.
void take_what_is_left(CapturedStream& stream, std::size_t max_bytes) {
  if (!stream.reading) return;
  const int flags = ::fcntl(stream.reading.get(), F_GETFL);
  if (flags < 0 || ::fcntl(stream.reading.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  for (std::size_t taken = 0; taken < kMaxBytesLeftInPipe;) {
    const ssize_t count = read_some(stream, max_bytes);
    if (count <= 0) break;
    taken += static_cast<std::size_t>(count);
  }
  stream.reading = core::UniqueFd();
}

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none.
// glibc 2.36 (Debian 12) declares pidfd_open without C linkage, so a C++ program cannot link
// its wrapper; the system call is made directly until glibc 2.37 is the oldest supported.
core::UniqueFd watch_end_of(pid_t child) {
  return core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0U)));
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
  FinishedProgram finished;
  auto capture = open_capture(captured, finished);
  if (!capture) return unexpected(std::move(capture.error()));
  auto child = start_clean(arguments, capture->redirection);
  if (!child) return unexpected(std::move(child.error()));
  // Only the child holds the write ends now, and whatever it leaves running.
  capture->writing.clear();
  const core::UniqueFd exited = watch_end_of(*child);
  read_until_exit(capture->streams, exited.get(), max_output_bytes);
  for (CapturedStream& stream : capture->streams) {
    take_what_is_left(stream, max_output_bytes);
    if (stream.kept->size() > max_output_bytes)
      stream.kept->erase(0, stream.kept->size() - max_output_bytes);
  }
  auto status = wait_for_exit(*child);
  if (!status) return unexpected(std::move(status.error()));
  finished.status = *status;
  return finished;
}

}  // namespace lumra::services
