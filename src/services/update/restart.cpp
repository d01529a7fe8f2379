#include "services/update/restart.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "services/process/spawn.h"

namespace lumra::services {
namespace {

// What the kernel adds to the link of a running executable that no name leads to any more.
constexpr std::string_view kDeletedMark = " (deleted)";

bool is_runnable_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The path this process was started from, without the mark of a replaced executable.
std::optional<std::filesystem::path> own_executable_path() {
  std::array<char, PATH_MAX> link{};
  const ssize_t length = ::readlink("/proc/self/exe", link.data(), link.size());
  if (length <= 0 || static_cast<std::size_t>(length) == link.size()) return std::nullopt;
  std::string_view path(link.data(), static_cast<std::size_t>(length));
  // Only the link of a file without names is marked; a name that really ends so stays whole.
  struct stat running {};
  if (::stat("/proc/self/exe", &running) == 0 && running.st_nlink == 0 &&
      path.ends_with(kDeletedMark)) {
    path.remove_suffix(kDeletedMark.size());
  }
  return std::filesystem::path(path);
}

Result<std::filesystem::path, std::string> updated_executable(
    const std::filesystem::path& installed) {
  const std::optional<std::filesystem::path> own = own_executable_path();
  if (own && is_runnable_file(*own)) return *own;
  if (is_runnable_file(installed)) return installed;
  return unexpected("no program to start is at " +
                    (own ? own->string() + " or at " : std::string()) + installed.string());
}

}  // namespace

Result<void, std::string> start_updated_program(const InstallTarget& target,
                                                const std::filesystem::path& installed) {
  std::filesystem::path program = target.appimage;
  if (target.kind != PackageKind::AppImage) {
    auto found = updated_executable(installed);
    if (!found) return unexpected(std::move(found.error()));
    program = std::move(*found);
  }
  if (auto started = spawn_detached({program.string()}); !started)
    return unexpected("cannot start " + program.string() + ": " + started.error());
  return {};
}

}  // namespace lumra::services
