// A FUSE file system that passes every call through to a backing folder and, as the FAT
// drivers of FUSE do, sets a file's modification time to now when it is renamed.
//
//   lumra_test_mtime_on_rename_fs BACKING MOUNT_POINT
//
// Runs in the foreground until the mount point is unmounted.

#include "passthrough.h"

namespace {

using namespace lumra::test_fuse;

// The point of this file system: the renamed file's modification time becomes now.
int rename_setting_mtime(const char* from, const char* to, unsigned int flags) {
  if (const int renamed = on_rename(from, to, flags); renamed != 0) return renamed;
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::utimensat(AT_FDCWD, under(to).c_str(), times, AT_SYMLINK_NOFOLLOW);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fuse_operations operations = passthrough_operations();
  operations.rename = rename_setting_mtime;
  return fuse_main_over(argc, argv, operations);
}
