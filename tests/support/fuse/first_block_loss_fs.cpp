// A FUSE file system that passes every call through to a backing folder but, as a FAT
// driver of FUSE does, loses writes to a file's first block that arrive out of order: once
// a write began inside the first 4 KiB and ended there too, a later write that begins
// before it in that block is answered as done and dropped. A container whose frames fit in
// its first block, written before its headers, then begins with zeros. Reads and writes
// bypass the kernel's page cache, so what a reader sees is what this file system holds.
//
//   lumra_test_first_block_loss_fs BACKING MOUNT_POINT
//
// Runs in the foreground until the mount point is unmounted.

#include <sys/types.h>

#include <map>
#include <mutex>

#include "passthrough.h"

namespace {

using namespace lumra::test_fuse;

constexpr off_t kFirstBlock = 4096;

std::mutex guard;
// Per file (inode of the backing folder): where the first write that began and ended
// inside the first block began.
std::map<ino_t, off_t> first_block_write;

// Whether this write is one the driver loses, noting where one that may make a later one
// lost began.
bool is_lost(int fd, off_t offset, size_t size) {
  struct stat status {};
  if (offset >= kFirstBlock || ::fstat(fd, &status) != 0) return false;
  const std::lock_guard lock(guard);
  const auto earlier = first_block_write.find(status.st_ino);
  if (earlier != first_block_write.end() && offset < earlier->second) return true;
  if (earlier == first_block_write.end() && offset + static_cast<off_t>(size) < kFirstBlock) {
    first_block_write[status.st_ino] = offset;
  }
  return false;
}

// Forgets what was written to the file open at `fd` when it starts anew.
void forget_writes(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  const std::lock_guard lock(guard);
  first_block_write.erase(status.st_ino);
}

int open_uncached(const char* path, fuse_file_info* file) {
  if (const int opened = on_open(path, file); opened != 0) return opened;
  file->direct_io = 1;
  if ((file->flags & O_TRUNC) != 0) forget_writes(static_cast<int>(file->fh));
  return 0;
}

int create_uncached(const char* path, mode_t mode, fuse_file_info* file) {
  if (const int created = on_create(path, mode, file); created != 0) return created;
  file->direct_io = 1;
  forget_writes(static_cast<int>(file->fh));
  return 0;
}

int write_losing_early_ones(const char* path, const char* buffer, size_t size, off_t offset,
                            fuse_file_info* file) {
  if (is_lost(static_cast<int>(file->fh), offset, size)) return static_cast<int>(size);
  return on_write(path, buffer, size, offset, file);
}

}  // namespace

int main(int argc, char** argv) {
  fuse_operations operations = passthrough_operations();
  operations.open = open_uncached;
  operations.create = create_uncached;
  operations.write = write_losing_early_ones;
  return fuse_main_over(argc, argv, operations);
}
