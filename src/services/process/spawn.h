#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lumra/core/result.h"

namespace lumra::services {

// Starts a program with exactly these arguments (the first names it by path, or by a
// bare name looked up in the search path; no shell, so nothing in them is interpreted)
// and does not wait for it. The child starts clean:
// every signal at its default disposition and unblocked, and no descriptor beyond
// standard input, output and error, whatever the program had open or ignored. It is
// reaped when it ends, so it never lingers as a zombie. Gives its process id, or the OS
// error text.
[[nodiscard]] Result<pid_t, std::string> spawn_detached(const std::vector<std::string>& arguments);

// Starts a program as spawn_detached does and waits for it to end. Gives its exit status
// (128 plus the signal number when a signal ended it), or the OS error text.
[[nodiscard]] Result<int, std::string> run_and_wait(const std::vector<std::string>& arguments);

}  // namespace lumra::services
