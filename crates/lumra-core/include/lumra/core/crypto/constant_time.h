#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lumra::core {

// Equality whose running time does not depend on where the inputs differ, for keys and
// digests. Lengths are public: inputs of different lengths are unequal at once.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) noexcept;
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace lumra::core
