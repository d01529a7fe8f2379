// A program updated while it runs, for the tests of the restart after an update. It puts
// the file named by its first argument in place of its own executable by rename, as a
// package manager does ("-": it only removes its executable), then starts the updated
// program as the restart does, with its second argument as the installed path. Prints
// "started" or "failed: " and why.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/update/restart.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::error_code error;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return 2;
  const bool replaced = std::string_view(argv[1]) == "-" ? ::unlink(own.c_str()) == 0
                                                         : ::rename(argv[1], own.c_str()) == 0;
  if (!replaced) return 2;
  const auto started = lumra::services::start_updated_program(
      {lumra::services::PackageKind::Deb, {}}, std::filesystem::path(argv[2]));
  std::printf("%s\n", started ? "started" : ("failed: " + started.error()).c_str());
  return 0;
}
