#pragma once

// MD5 (RFC 1321).

#include "platform/bytes.h"

namespace rfb::MD5 {

// The 16-byte digest.
platform::Bytes hash(platform::ByteView data);

}  // namespace rfb::MD5
