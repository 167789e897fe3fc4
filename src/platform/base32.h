#pragma once

// Lower-case RFC 4648 Base32 without padding, as device IDs are written. There is no decoder.

#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace platform::Base32 {

inline constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";

std::string encode(ByteView bytes);

}  // namespace platform::Base32
