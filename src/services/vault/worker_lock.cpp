#include "services/vault/worker_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "lumra/core/text/os_error.h"

namespace lumra::services {
namespace {

WorkerLockFailure failure(int error, bool held = false) {
  return {held, core::os_error_text(error)};
}

// An open file description lock reaches the server of a network file system and conflicts
// between two descriptors of one process too; a flock is the way left where a file system
// takes no byte-range lock.
Result<void, WorkerLockFailure> lock_whole_file(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return {};
  if (errno == EAGAIN || errno == EACCES) return unexpected(failure(errno, true));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  return unexpected(failure(errno, errno == EWOULDBLOCK));
}

}  // namespace

Result<FileDescriptor, WorkerLockFailure> lock_vault_for_worker(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kWorkerLockName;
  FileDescriptor fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return unexpected(failure(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return unexpected(failure(errno));
  if (!S_ISREG(status.st_mode)) return unexpected(WorkerLockFailure{false, "not a regular file"});
  if (auto locked = lock_whole_file(fd.get()); !locked) return unexpected(locked.error());
  return fd;
}

}  // namespace lumra::services
