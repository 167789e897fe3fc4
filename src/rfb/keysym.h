#pragma once

// X11 keysyms, and the keysym a typed character is sent as.

#include <cstdint>
#include <optional>
#include <string_view>

namespace rfb::Keysym {

inline constexpr std::uint32_t backSpace = 0xFF08;
inline constexpr std::uint32_t tab = 0xFF09;
inline constexpr std::uint32_t return_ = 0xFF0D;  // X11 Return; the trailing _ avoids the keyword
inline constexpr std::uint32_t escape = 0xFF1B;
inline constexpr std::uint32_t delete_ = 0xFFFF;  // X11 Delete
inline constexpr std::uint32_t left = 0xFF51;
inline constexpr std::uint32_t up = 0xFF52;
inline constexpr std::uint32_t right = 0xFF53;
inline constexpr std::uint32_t down = 0xFF54;
inline constexpr std::uint32_t shiftL = 0xFFE1;
inline constexpr std::uint32_t shiftR = 0xFFE2;
inline constexpr std::uint32_t controlL = 0xFFE3;
inline constexpr std::uint32_t controlR = 0xFFE4;
inline constexpr std::uint32_t metaL = 0xFFE7;
inline constexpr std::uint32_t metaR = 0xFFE8;
inline constexpr std::uint32_t altL = 0xFFE9;
inline constexpr std::uint32_t altR = 0xFFEA;
inline constexpr std::uint32_t superL = 0xFFEB;
inline constexpr std::uint32_t superR = 0xFFEC;
// The Mac's Command key travels as Super_L, its Option key as Meta_L.
inline constexpr std::uint32_t command = superL;
inline constexpr std::uint32_t option = metaL;

// The keysym for one user-perceived character (UTF-8), or none for a character made of
// several Unicode scalars (a letter with a separate combining accent, CR LF).
std::optional<std::uint32_t> keysym(std::string_view character);

}  // namespace rfb::Keysym
