#pragma once

// RFB security types and the client's choice among those a server offers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace rfb::RFBSecurity {

inline constexpr std::uint8_t invalid = 0;
inline constexpr std::uint8_t none = 1;
inline constexpr std::uint8_t vnc = 2;
inline constexpr std::uint8_t appleRemoteDesktop = 30;

// A user name asks for Apple authentication when the server offers it; otherwise VNC, then
// Apple, then None. The order of the offered list does not matter.
std::optional<std::uint8_t> select(std::span<const std::uint8_t> offered, std::string_view username);

}  // namespace rfb::RFBSecurity
