#pragma once

#include <string_view>

namespace lumra::core {

// For the faults no caller can handle: a random source that fails, or a crypto library
// that cannot fetch an algorithm or start a digest. No result would be trustworthy, so
// the process stops with "Error: {what}" on standard error.
[[noreturn]] void stop_with_error(std::string_view what) noexcept;

}  // namespace lumra::core
