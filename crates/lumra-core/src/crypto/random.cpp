/*
 * Fills buffers from the kernel with getrandom, looping because a call may return fewer bytes than
 * asked. random_bytes and random_secret allocate their storage and then fill it.
 */
#include "lumra/core/crypto/random.h"

#include <sys/random.h>

#include <cerrno>

#include "fatal.h"
#include "lumra/core/text/os_error.h"

namespace lumra::core {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      // An interrupted call is retried; any other failure stops the process.
      if (errno == EINTR) continue;
      stop_with_error(os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  fill_random(bytes);
  return bytes;
}

SecretBytes random_secret(std::size_t count) {
  SecretBytes secret(count);
  fill_random(secret.span());
  return secret;
}

}  // namespace lumra::core
