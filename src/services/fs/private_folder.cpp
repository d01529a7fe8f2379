#include "services/fs/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lumra/core/text/os_error.h"

namespace lumra::services {
namespace {

constexpr mode_t kUserAlone = 0700;
constexpr mode_t kOthersBits = 0077;

// Makes the missing folders of `path` from the top down, each with mode 0700.
Result<void, std::string> make_missing_folders(const std::filesystem::path& path) {
  std::filesystem::path step;
  for (const std::filesystem::path& part : path) {
    step /= part;
    if (::mkdir(step.c_str(), kUserAlone) == 0) {
      // mkdir leaves out what the umask takes; a umask that takes the owner's own bits
      // would leave a folder nobody may use.
      (void)::chmod(step.c_str(), kUserAlone);
    } else if (errno != EEXIST) {
      return unexpected(core::os_error_text(errno));
    }
  }
  return {};
}

}  // namespace

Result<core::UniqueFd, std::string> open_private_folder(const std::filesystem::path& path) {
  if (auto made = make_missing_folders(path); !made) return unexpected(std::move(made.error()));
  core::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return unexpected(core::os_error_text(errno));
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) return unexpected(core::os_error_text(errno));
  if (status.st_uid != ::geteuid()) return unexpected(path.string() + " belongs to another user");
  if ((status.st_mode & kOthersBits) != 0 && ::fchmod(folder.get(), kUserAlone) != 0)
    return unexpected(core::os_error_text(errno));
  return folder;
}

}  // namespace lumra::services
