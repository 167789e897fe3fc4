#pragma once

// Lower-case hexadecimal text of bytes, two digits a byte, for logs and digests.

#include <string>

#include "platform/bytes.h"

namespace platform {

std::string toHex(ByteView bytes);

}  // namespace platform
