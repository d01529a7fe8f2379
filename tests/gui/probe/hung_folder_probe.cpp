// Runs a program in a mount namespace of its own where a folder is a file system whose server
// stopped answering, as a network share whose server went away: every call on the folder
// waits, and once the server has taken the call not even a kill ends the wait. The server is
// a child that holds the connection; it ends with the program's main thread, which ends the
// connection and every wait on it; with --server-pid it writes its process ID to FILE and
// ends only when the test ends it, so that the program's other threads outlive its main
// thread as they would on a share that hangs for good.
//
//   lumra_hung_folder_probe [--server-pid FILE] <folder> <program> [arguments...]
//
// Ends with 77 when this machine lets it make no such namespace or mount.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

#include "support/hung_share.h"

namespace {

constexpr int kUnavailable = 77;

}  // namespace

int main(int argc, char** argv) {
  const char* server_pid_file = nullptr;
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--server-pid") {
    server_pid_file = argv[2];
    first = 3;
  }
  if (argc < first + 2) return 2;
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return kUnavailable;
  }
  const int connection = lumra::testing_support::mount_hung_share(argv[first]);
  if (connection < 0) return kUnavailable;
  const pid_t program = ::getpid();
  const pid_t server = ::fork();
  if (server < 0) return 1;
  if (server == 0) {
    if (server_pid_file == nullptr) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != program) ::_exit(0);
    }
    lumra::testing_support::take_requests_and_answer_none(connection);
    ::_exit(0);
  }
  ::close(connection);
  if (server_pid_file != nullptr && !(std::ofstream(server_pid_file) << server << '\n')) return 1;
  ::execv(argv[first + 1], argv + first + 1);
  return 1;
}
