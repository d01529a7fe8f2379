#pragma once

// A FUSE file system whose server has stopped answering, as a network share whose server
// went away. No FUSE library is involved: the test holds the kernel's connection itself.
// Mounted only in a mount namespace of the test's own (see private_mount.h), so the
// machine's mounts stay untouched.

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace lumra::testing_support {

// Mounts a FUSE file system at `mount_point` and gives its connection, or -1 when it
// cannot be mounted. Until the connection is served, every call on the file system waits
// for the server, one that a fatal signal ends; once every holder of the connection has
// closed it, every call fails.
inline int mount_hung_share(const std::filesystem::path& mount_point) {
  const int connection = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (connection < 0) return -1;
  const std::string options = "fd=" + std::to_string(connection) +
                              ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid());
  if (::mount("lumra-hung", mount_point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    ::close(connection);
    return -1;
  }
  return connection;
}

// Serves `connection` as a server that took every request and went silent: it answers the
// kernel's first request (INIT), then reads every later one and answers none. A call that
// reached it waits in the kernel uninterruptibly, as on a hard-mounted share: not even a
// kill ends it, only the end of the connection. Returns once the connection ends.
inline void take_requests_and_answer_none(int connection) {
  // The kernel refuses reads into less than FUSE_MIN_READ_BUFFER.
  std::vector<char> request(64 * 1024);
  for (;;) {
    const ssize_t count = ::read(connection, request.data(), request.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
    fuse_in_header header{};
    std::memcpy(&header, request.data(), sizeof header);
    if (header.opcode != FUSE_INIT) continue;
    // The oldest answer the kernel still takes: no option to agree on.
    struct {
      fuse_out_header header;
      char body[FUSE_COMPAT_22_INIT_OUT_SIZE];
    } answer{};
    fuse_init_out init{};
    init.major = FUSE_KERNEL_VERSION;
    init.minor = 22;
    init.max_write = 4096;
    std::memcpy(answer.body, &init, sizeof answer.body);
    answer.header.len = sizeof answer;
    answer.header.unique = header.unique;
    if (::write(connection, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return;
  }
}

}  // namespace lumra::testing_support
