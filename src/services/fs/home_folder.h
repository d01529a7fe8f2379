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

}  // namespace lumra::services
