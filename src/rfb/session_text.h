#pragma once

// Texts of the client session: sizes as the session writes them, and text from the server.

#include <string>

#include "platform/bytes.h"

namespace rfb {

// "1920×1080": width, the multiplication sign, height.
std::string sizeText(long long width, long long height);

// The bytes as UTF-8 when they are valid UTF-8, otherwise each byte as the character of the
// same code point (ISO 8859-1).
std::string decodeText(platform::ByteView bytes);

}  // namespace rfb
