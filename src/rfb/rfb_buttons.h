#pragma once

// Bits of the PointerEvent button mask. Bit 7 has no name.

#include <cstdint>

namespace rfb::RFBButtons {

inline constexpr std::uint8_t left = 1;
inline constexpr std::uint8_t middle = 2;
inline constexpr std::uint8_t right = 4;
inline constexpr std::uint8_t wheelUp = 8;
inline constexpr std::uint8_t wheelDown = 16;
inline constexpr std::uint8_t wheelLeft = 32;
inline constexpr std::uint8_t wheelRight = 64;

}  // namespace rfb::RFBButtons
