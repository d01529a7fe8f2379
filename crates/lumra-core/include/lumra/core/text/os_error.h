#pragma once

#include <string>

namespace lumra::core {

// An operating-system error as users see it: "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace lumra::core
