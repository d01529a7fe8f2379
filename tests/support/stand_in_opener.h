#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/folder_contents.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace lumra::testing_support {

// A stand-in "xdg-open" first on PATH, for as long as the object lives. It records its
// arguments (each ended by NUL) and its process id, each file renamed into place once
// complete.
class StandInOpener {
 public:
  StandInOpener() : path_("PATH", bin_.path().string() + ":" + std::getenv("PATH")) {
    const std::filesystem::path script = bin_.path() / "xdg-open";
    write_file(script,
               "#!/bin/sh\n"
               "cd '" +
                   record_.path().string() +
                   "' || exit 1\n"
                   "for argument in \"$@\"; do printf '%s\\0' \"$argument\"; done > args.tmp\n"
                   "mv args.tmp args\n"
                   "echo $$ > pid.tmp\n"
                   "mv pid.tmp pid\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  [[nodiscard]] bool ran() const { return std::filesystem::exists(record_.path() / "pid"); }

  [[nodiscard]] std::vector<std::string> arguments() const {
    std::vector<std::string> arguments;
    const std::string text = read_file(record_.path() / "args");
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1) {
      arguments.push_back(text.substr(start, end - start));
    }
    return arguments;
  }

  [[nodiscard]] pid_t pid() const {
    return static_cast<pid_t>(std::stol(read_file(record_.path() / "pid")));
  }

 private:
  TempDir bin_;
  TempDir record_;
  ScopedEnvironmentVariable path_;
};

}  // namespace lumra::testing_support
