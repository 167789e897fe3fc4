#pragma once

#include <array>
#include <cstdint>

namespace rfb_test {

// One framebuffer pixel in its stored order: blue, green, red, alpha.
using Pixel = std::array<std::uint8_t, 4>;

inline constexpr Pixel kBlack{0, 0, 0, 255};

}  // namespace rfb_test
