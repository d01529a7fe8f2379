// Runs a program in a mount namespace of its own where a folder is a file system that never
// answers, as a network share whose server went away: every open of the folder waits. The
// file system is FUSE, whose server here is a child that holds the connection and never
// reads it; it ends with the program, which ends the connection and every wait on it.
//
//   lumra_hung_folder_probe <folder> <program> [arguments...]
//
// Ends with 77 when this machine lets it make no such namespace or mount.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kUnavailable = 77;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return kUnavailable;
  }
  const int connection = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (connection < 0) return kUnavailable;
  const std::string options = "fd=" + std::to_string(connection) +
                              ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid());
  if (::mount("lumra-hung", argv[1], "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return kUnavailable;
  const pid_t program = ::getpid();
  const pid_t server = ::fork();
  if (server < 0) return 1;
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != program) ::_exit(0);
    for (;;) ::pause();
  }
  ::close(connection);
  ::execv(argv[2], argv + 2);
  return 1;
}
