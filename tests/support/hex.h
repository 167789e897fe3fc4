#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace testing_support {

// Reads hex text; blanks between digits are ignored. Aborts the test on a bad digit.
platform::Bytes fromHex(std::string_view text);
std::string toHex(platform::ByteView bytes);

}  // namespace testing_support
