#pragma once

#include "platform/bytes.h"

namespace tunnel {

// Whether two byte strings are equal, in a time that depends on their length only: every
// byte pair is visited whatever the first difference, so a secret such as a pairing token
// cannot be guessed byte by byte from how long a refusal takes. Different lengths are
// unequal at once; the length of a token is no secret.
bool constantTimeEqual(platform::ByteView a, platform::ByteView b);

}  // namespace tunnel
