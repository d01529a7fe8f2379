#include "services/instance/home_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "lumra/core/text/os_error.h"
#include "services/fs/private_folder.h"

namespace lumra::services {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.socket";
constexpr int kBacklog = 8;
constexpr std::chrono::milliseconds kRetryPause{100};

// The socket's address through the open state folder, which keeps it short whatever the
// length of the home's path (an address holds 108 bytes).
sockaddr_un socket_address(int folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder,
                kSocketName);
  return address;
}

bool peer_is_this_user(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

// Asks the program listening in the state folder to come forward with `request`; true once
// it answered that it took the request before `deadline`. A socket that is gone, refuses,
// closes or belongs to another user is no answer.
bool ask_to_come_forward(int folder, const std::string& request, Clock::time_point deadline) {
  // Non-blocking, so that a program whose queue of requests is full is no answer either,
  // instead of a wait without end.
  const core::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!connection) return false;
  const sockaddr_un address = socket_address(folder);
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      !peer_is_this_user(connection.get())) {
    return false;
  }
  // Far smaller than a socket's buffer, so it goes at once; the end of it tells the running
  // program that the request is whole. A program of an earlier release answers without
  // reading and may have closed already, so a request that cannot be sent still leaves its
  // answer to be read.
  if (!request.empty())
    (void)::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL);
  (void)::shutdown(connection.get(), SHUT_WR);
  pollfd answer{connection.get(), POLLIN, 0};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(&answer, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char byte = 0;
    return ::recv(connection.get(), &byte, 1, 0) == 1 && byte == kHandOverTaken;
  }
}

// 0 once the exclusive lock is held, else the error number: EWOULDBLOCK while another
// process holds it.
int try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string unguarded(const char* step, int error) {
  return std::string(step) + ": " + core::os_error_text(error);
}

const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// The entry `name` of the state folder, unfollowed; none when nothing stands there.
std::optional<struct stat> entry_at(int folder, const char* name) {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

bool is_own(const struct stat& entry, mode_t kind) {
  return entry.st_uid == ::geteuid() && (entry.st_mode & S_IFMT) == kind;
}

// "{path} is a FIFO", and whose it is when it is another user's.
std::string described(const std::filesystem::path& state_folder, const char* name,
                      const struct stat& entry) {
  std::string text = (state_folder / name).string() + " is " + kind_of(entry.st_mode);
  if (entry.st_uid != ::geteuid()) text += " of another user";
  return text;
}

}  // namespace

HomeInstance::~HomeInstance() {
  stop_listening();
}

Result<std::variant<HomeInstance, HandedOver>, std::string> HomeInstance::claim(
    const std::filesystem::path& state_folder, std::chrono::milliseconds patience,
    const LaunchTokens& tokens) {
  HomeInstance instance;
  auto folder = open_private_folder(state_folder);
  if (!folder) {
    instance.unguarded_because_ = "no state folder: " + folder.error();
    return instance;
  }
  instance.folder_ = std::move(*folder);
  // Whoever owns the lock file may hold it for good, and every start would wait on it.
  if (auto lock = entry_at(instance.folder_.get(), kLockName);
      lock && lock->st_uid != ::geteuid()) {
    return unexpected("Lumra Desktop cannot take this home: " +
                      described(state_folder, kLockName, *lock) + "; remove it and start again");
  }
  // Close-on-exec: a child, among them the program started again after an update, must
  // not carry the lock on.
  instance.lock_ = core::UniqueFd(
      ::openat(instance.folder_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat status {};
  if (!instance.lock_ || ::fstat(instance.lock_.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    instance.unguarded_because_ = unguarded("no instance lock", instance.lock_ ? EINVAL : errno);
    instance.lock_ = core::UniqueFd();
    return instance;
  }
  const Clock::time_point deadline = Clock::now() + patience;
  const std::string request = hand_over_request_text(tokens);
  for (;;) {
    const int locked = try_lock(instance.lock_.get());
    if (locked == 0) break;
    if (locked != EWOULDBLOCK) {
      instance.unguarded_because_ = unguarded("no instance lock", locked);
      instance.lock_ = core::UniqueFd();
      return instance;
    }
    // The running program cannot listen where something else stands, and no wait helps.
    if (auto socket = entry_at(instance.folder_.get(), kSocketName);
        socket && !is_own(*socket, S_IFSOCK)) {
      return unexpected("Lumra Desktop already runs for this home but cannot be reached: " +
                        described(state_folder, kSocketName, *socket) +
                        " where its socket belongs; remove it and quit the running one");
    }
    if (ask_to_come_forward(instance.folder_.get(), request, deadline)) return HandedOver{};
    if (Clock::now() >= deadline) {
      return unexpected(
          std::string("Lumra Desktop already runs for this home but does not answer"));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  instance.listen(state_folder);
  return instance;
}

void HomeInstance::listen(const std::filesystem::path& state_folder) {
  // Left by a program that ended without removing it: nobody listens there, since the lock
  // is this process's now.
  if (auto left = entry_at(folder_.get(), kSocketName); left && S_ISSOCK(left->st_mode)) {
    ::unlinkat(folder_.get(), kSocketName, 0);
  }
  // Anything else there may be the user's own, and stays.
  if (auto other = entry_at(folder_.get(), kSocketName)) {
    unguarded_because_ = "no instance socket: " + described(state_folder, kSocketName, *other) +
                         "; later starts cannot reach this program until it is removed";
    return;
  }
  core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const sockaddr_un address = socket_address(folder_.get());
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    unguarded_because_ = unguarded("no instance socket", errno);
    return;
  }
  if (::listen(listener.get(), kBacklog) != 0) {
    unguarded_because_ = unguarded("no instance socket", errno);
    ::unlinkat(folder_.get(), kSocketName, 0);
    return;
  }
  listener_ = std::move(listener);
}

std::vector<HandOverRequest> HomeInstance::take_hand_overs() {
  std::vector<HandOverRequest> requests;
  while (listener_) {
    core::UniqueFd connection(
        ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (!peer_is_this_user(connection.get())) continue;
    requests.emplace_back(std::move(connection));
  }
  return requests;
}

void HomeInstance::stop_listening() noexcept {
  if (!listener_) return;
  listener_ = core::UniqueFd();
  ::unlinkat(folder_.get(), kSocketName, 0);
}

void HomeInstance::release() noexcept {
  stop_listening();
  lock_ = core::UniqueFd();
}

}  // namespace lumra::services
