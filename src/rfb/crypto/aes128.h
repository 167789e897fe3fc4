#pragma once

// AES-128 encryption (FIPS 197) in ECB mode, without padding.

#include "platform/bytes.h"

namespace rfb::AES128 {

// A 16-byte key; data a multiple of 16 bytes.
platform::Bytes ecbEncrypt(platform::ByteView key, platform::ByteView data);

}  // namespace rfb::AES128
