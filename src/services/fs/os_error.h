#pragma once

#include <string>

namespace lumra::services {

// The OS's description of an error number followed by " (os error N)", the form in which
// file errors reach the pages.
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace lumra::services
