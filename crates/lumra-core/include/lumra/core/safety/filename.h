#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::core {

inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::string_view kFallbackFileName = "file_001";

// Turns a name from outside (a path, a container's recorded name) into one safe,
// non-empty name component of at most 255 bytes. Invalid UTF-8 is first converted
// lossily, so any byte string is accepted.
[[nodiscard]] std::string sanitize_filename(std::string_view name);

// The pieces of `text` split at every '/' and '\', last piece first, empty ones included.
[[nodiscard]] std::vector<std::string_view> last_path_component(std::string_view text);

// The longest prefix of whole characters of valid UTF-8 `text` within `max_bytes`.
[[nodiscard]] std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) noexcept;

// Invisible and directional code points that must never reach a displayed or stored name.
[[nodiscard]] bool is_dropped_name_code_point(char32_t code_point) noexcept;

// The characters trimmed from the ends of names.
[[nodiscard]] bool is_white_space_or_dot(char32_t code_point) noexcept;

// Copy of valid UTF-8 `text` without the dropped code points.
[[nodiscard]] std::string drop_name_code_points(std::string_view text);

}  // namespace lumra::core
