#pragma once

#include <cstdint>
#include <vector>

namespace lumra::shell {

// Raw pixels, rows top to bottom, four bytes per pixel: red, green, blue, alpha.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace lumra::shell
