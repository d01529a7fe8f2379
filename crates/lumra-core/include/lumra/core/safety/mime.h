#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lumra::core {

// Content is judged on at most this many leading bytes; callers may pass a whole chunk.
inline constexpr std::size_t kSniffWindowBytes = 8192;

// Names a content type from the first bytes of a file; the name never takes part.
// The result is one of a fixed set of lower-case texts with static storage.
[[nodiscard]] std::string_view sniff_mime(std::span<const std::uint8_t> head) noexcept;

// True when the first 8192 bytes hold no control bytes (but tab, LF, FF, CR) and are
// UTF-8, allowing a character cut at the end.
[[nodiscard]] bool looks_like_text(std::span<const std::uint8_t> head) noexcept;

// Content that gzip would not shrink.
[[nodiscard]] bool is_precompressed_mime(std::string_view mime) noexcept;

// Executable content: flagged to the user whatever the file's name says.
[[nodiscard]] bool is_dangerous_mime(std::string_view mime) noexcept;

// True when the last extension of the name is one that runs code or opens as a page.
[[nodiscard]] bool has_blocked_extension(std::string_view name);

// The extensions has_blocked_extension looks for: lower case, without the dot, in the
// order they are searched.
[[nodiscard]] std::span<const std::string_view> blocked_extensions() noexcept;

}  // namespace lumra::core
