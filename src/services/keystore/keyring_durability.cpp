#include "services/keystore/keyring_durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lumra/core/text/os_error.h"
#include "lumra/core/text/utf8.h"
#include "services/fs/regular_file.h"

namespace lumra::services {

std::filesystem::path keyring_folder(const char* xdg_data_home, const char* home) {
  const auto usable = [](const char* value) {
    return value != nullptr && value[0] != '\0' && core::is_valid_utf8(value);
  };
  // The daemon takes its data folder from GLib, which uses any value that is set, a
  // relative one too, from the working directory; the base directory rules would ignore
  // a relative one, but the daemon's files are where the daemon puts them.
  if (usable(xdg_data_home)) return std::filesystem::path(xdg_data_home) / "keyrings";
  if (usable(home) && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "keyrings";
  }
  return {};
}

std::filesystem::path keyring_folder_of_session() {
  return keyring_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

Result<KeyringSync, std::string> make_keyring_durable(const std::filesystem::path& folder) {
  const FileDescriptor fd(
      folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    ::sync();
    return KeyringSync::Everything;
  }
  if (::syncfs(fd.get()) != 0) return unexpected(core::os_error_text(errno));
  return KeyringSync::FileSystem;
}

}  // namespace lumra::services
