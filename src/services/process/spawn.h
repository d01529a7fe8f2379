#pragma once

#include <sys/types.h>

#include <cstddef>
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

// What a program said before it ended: its exit status as run_and_wait gives it, and the
// end of what it wrote: its streams as one in `output`, or its standard error apart.
struct FinishedProgram {
  int status = 0;
  std::string output;
  std::string errors;
};

// Which of a program's streams are read, and whether as one; a stream not read goes where
// this program's goes.
enum class Captured { Output, OutputAndErrors, OutputAndErrorsApart };

// run_and_wait with the program's standard output (and error) read into memory instead of
// passed on; whatever the program writes, no more than `max_output_bytes` of each is kept.
// The program's end ends the reading: what it wrote is taken from its streams then, and a
// process it left behind holding them is not waited for.
[[nodiscard]] Result<FinishedProgram, std::string> run_and_capture(
    const std::vector<std::string>& arguments, std::size_t max_output_bytes, Captured captured);

}  // namespace lumra::services
