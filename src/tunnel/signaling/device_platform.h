#pragma once

// The platform names a pairing peer reports. Other texts may occur and pass through as
// they are; comparisons are exact.

#include <string_view>

namespace tunnel::DevicePlatform {

inline constexpr std::string_view mac = "mac";
inline constexpr std::string_view windows = "windows";

}  // namespace tunnel::DevicePlatform
