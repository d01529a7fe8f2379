#include "lumra/core/engine/open_paths.h"

#include <fcntl.h>

#include <cerrno>

#include "file_io.h"

namespace lumra::core {

Result<UniqueFd, ContainerError> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer;
  // it changes nothing for the regular file that is all this accepts.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return unexpected(ContainerError::os_error(errno));
  if (auto size = regular_file_size(fd.get()); !size) return unexpected(std::move(size.error()));
  return fd;
}

Result<UniqueFd, ContainerError> open_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unexpected(ContainerError::os_error(errno));
  return fd;
}

}  // namespace lumra::core
