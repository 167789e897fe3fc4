#pragma once

// DES encryption (FIPS 46-3) in ECB mode, without padding. Parity bits are neither checked nor used.

#include "platform/bytes.h"

namespace rfb::DES {

// An 8-byte key; data a multiple of 8 bytes.
platform::Bytes ecbEncrypt(platform::ByteView key, platform::ByteView data);

}  // namespace rfb::DES
