/*
 * Owns one file descriptor and closes it on destruction, or when a move assignment puts another
 * descriptor in its place; release hands the descriptor back and leaves -1, so nothing is closed
 * later.
 */
#include "lumra/core/engine/unique_fd.h"

#include <unistd.h>

#include <utility>

namespace lumra::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() noexcept {
  return std::exchange(fd_, -1);
}

}  // namespace lumra::core
