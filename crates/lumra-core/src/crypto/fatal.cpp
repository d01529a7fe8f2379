/*
 * Prints the message by its length, since a string_view may lack a terminating null, flushes, then
 * aborts.
 */
#include "fatal.h"

#include <cstdio>
#include <cstdlib>

namespace lumra::core {

void stop_with_error(std::string_view what) noexcept {
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace lumra::core
