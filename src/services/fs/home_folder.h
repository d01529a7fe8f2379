#pragma once

#include <filesystem>

#include "lumra/core/text/utf8.h"

namespace lumra::services {

// The folder under which the program keeps its own files: `home` (the value of HOME)
// unchanged when it is set and valid UTF-8, else the current folder ".".
[[nodiscard]] inline std::filesystem::path home_or_current_folder(const char* home) {
  const bool usable = home != nullptr && core::is_valid_utf8(home);
  return usable ? home : ".";
}

// The folder of the program's own state (the bootstrap cache, the download folders, the
// instance lock): $HOME/.local/share/lumra-chat, with HOME taken as home_or_current_folder
// takes it.
[[nodiscard]] inline std::filesystem::path program_state_folder(const char* home) {
  return home_or_current_folder(home) / ".local" / "share" / "lumra-chat";
}

}  // namespace lumra::services
