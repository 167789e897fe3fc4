#pragma once

// Modular exponentiation for the Diffie-Hellman exchange of Apple authentication.

#include "platform/bytes.h"

namespace rfb::RFBModExp {

// base^exponent mod modulus, all unsigned big-endian of any length (leading zeros allowed),
// as exactly modulus.size() bytes. Throws RFBError::protocolError for an empty, even or
// longer than 1024-byte modulus.
platform::Bytes pow(platform::ByteView base, platform::ByteView exponent, platform::ByteView modulus);

}  // namespace rfb::RFBModExp
