#pragma once

// Standard base64 (RFC 4648, "+" and "/", padded) and its URL-safe unpadded form.

#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace platform {

std::string base64Encode(ByteView bytes);
// Strict: the length is a multiple of 4, "=" only as one or two final characters,
// and no other character outside the alphabet (no blanks, no line breaks).
std::optional<Bytes> base64Decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without "=".
std::string base64URLEncode(ByteView bytes);
// Reads padded or unpadded URL-safe text, and the standard alphabet too; nothing else.
std::optional<Bytes> base64URLDecode(std::string_view text);

}  // namespace platform
