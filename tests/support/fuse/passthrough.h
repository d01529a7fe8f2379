#pragma once

// The calls that the FUSE file systems of the tests pass through to a backing folder
// unchanged; each file system sets its own operations over these (see fuse_main_over).
// No hard links, symbolic links or locks of their own: the kernel keeps locks locally.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumra::test_fuse {

inline std::string backing;

inline std::string under(const char* path) {
  return backing + path;
}

inline int status_of(int result) {
  return result < 0 ? -errno : 0;
}

inline void* on_init(fuse_conn_info*, fuse_config* config) {
  // Every look at a file goes to the backing folder: what a file system changes behind
  // the caller's back (a time stamp set on a rename) must show at once.
  config->use_ino = 1;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

inline int on_getattr(const char* path, struct stat* status, fuse_file_info* file) {
  if (file != nullptr) return status_of(::fstat(static_cast<int>(file->fh), status));
  return status_of(::lstat(under(path).c_str(), status));
}

inline int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                      fuse_readdir_flags) {
  DIR* folder = ::opendir(under(path).c_str());
  if (folder == nullptr) return -errno;
  while (const dirent* entry = ::readdir(folder)) {
    struct stat status {};
    status.st_ino = entry->d_ino;
    status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(folder);
  return 0;
}

inline int on_open(const char* path, fuse_file_info* file) {
  const int fd = ::open(under(path).c_str(), file->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

inline int on_create(const char* path, mode_t mode, fuse_file_info* file) {
  const int fd = ::open(under(path).c_str(), file->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

inline int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  const ssize_t count = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return count < 0 ? -errno : static_cast<int>(count);
}

inline int on_write(const char*, const char* buffer, size_t size, off_t offset,
                    fuse_file_info* file) {
  const ssize_t count = ::pwrite(static_cast<int>(file->fh), buffer, size, offset);
  return count < 0 ? -errno : static_cast<int>(count);
}

inline int on_release(const char*, fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

inline int on_fsync(const char*, int, fuse_file_info* file) {
  return status_of(::fsync(static_cast<int>(file->fh)));
}

inline int on_truncate(const char* path, off_t size, fuse_file_info* file) {
  if (file != nullptr) return status_of(::ftruncate(static_cast<int>(file->fh), size));
  return status_of(::truncate(under(path).c_str(), size));
}

inline int on_utimens(const char* path, const timespec times[2], fuse_file_info* file) {
  if (file != nullptr) return status_of(::futimens(static_cast<int>(file->fh), times));
  return status_of(::utimensat(AT_FDCWD, under(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

inline int on_chmod(const char* path, mode_t mode, fuse_file_info*) {
  return status_of(::chmod(under(path).c_str(), mode));
}

inline int on_unlink(const char* path) {
  return status_of(::unlink(under(path).c_str()));
}

inline int on_mkdir(const char* path, mode_t mode) {
  return status_of(::mkdir(under(path).c_str(), mode));
}

inline int on_rmdir(const char* path) {
  return status_of(::rmdir(under(path).c_str()));
}

inline int on_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return status_of(::rename(under(from).c_str(), under(to).c_str()));
}

inline int on_statfs(const char*, struct statvfs* status) {
  return status_of(::statvfs(backing.c_str(), status));
}

// Every call passed through.
inline fuse_operations passthrough_operations() {
  fuse_operations operations{};
  operations.init = on_init;
  operations.getattr = on_getattr;
  operations.readdir = on_readdir;
  operations.open = on_open;
  operations.create = on_create;
  operations.read = on_read;
  operations.write = on_write;
  operations.release = on_release;
  operations.fsync = on_fsync;
  operations.truncate = on_truncate;
  operations.utimens = on_utimens;
  operations.chmod = on_chmod;
  operations.unlink = on_unlink;
  operations.mkdir = on_mkdir;
  operations.rmdir = on_rmdir;
  operations.rename = on_rename;
  operations.statfs = on_statfs;
  return operations;
}

// The main of a file system of the tests: "PROGRAM BACKING MOUNT_POINT", run in the
// foreground with `operations` until the mount point is unmounted.
inline int fuse_main_over(int argc, char** argv, const fuse_operations& operations) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BACKING MOUNT_POINT\n", argv[0]);
    return 2;
  }
  backing = argv[1];
  char foreground[] = "-f";
  char* arguments[] = {argv[0], foreground, argv[2], nullptr};
  return fuse_main(3, arguments, &operations, nullptr);
}

}  // namespace lumra::test_fuse
