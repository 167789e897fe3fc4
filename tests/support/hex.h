#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/hex.h"

namespace testing_support {

// Reads hex text; blanks between digits are ignored. Aborts the test on a bad digit.
platform::Bytes fromHex(std::string_view text);
using platform::toHex;

}  // namespace testing_support
