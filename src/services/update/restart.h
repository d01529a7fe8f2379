#pragma once

#include <filesystem>
#include <string>

#include "lumra/core/result.h"
#include "services/update/updater.h"

namespace lumra::services {

// Starts the program again after an installed update, detached, and gives the text of why
// it could not. An AppImage starts from the replaced image, since the running executable
// lies inside the old image's mount. Else the executable starts from the path this process
// was started from: a package manager renames the new executable over the old one, so the
// path holds the new program while this process runs the old, nameless file. When no
// program is at that path any more, `installed`, where the package installs the
// executable, is tried.
[[nodiscard]] Result<void, std::string> start_updated_program(
    const InstallTarget& target, const std::filesystem::path& installed);

}  // namespace lumra::services
