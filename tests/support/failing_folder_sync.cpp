#include "support/failing_folder_sync.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace lumra::testing_support {
namespace {

// The folder's device and inode; 0 while no guard lives.
std::atomic<dev_t> failing_device{0};
std::atomic<ino_t> failing_inode{0};

bool is_failing_folder(int fd) {
  struct stat status {};
  return failing_inode.load() != 0 && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_dev == failing_device.load() && status.st_ino == failing_inode.load();
}

}  // namespace

FailingFolderSync::FailingFolderSync(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    throw std::runtime_error("no folder at " + folder.string());
  failing_device = status.st_dev;
  failing_inode = status.st_ino;
}

FailingFolderSync::~FailingFolderSync() {
  failing_inode = 0;
}

}  // namespace lumra::testing_support

// Calls from the program's own code bind to this definition instead of the C library's.
extern "C" int fsync(int fd) {
  if (lumra::testing_support::is_failing_folder(fd)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
