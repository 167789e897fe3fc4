#pragma once

// Encoders write H.264 and HEVC as an Annex B byte stream, where each NAL unit follows a
// start code of 00 00 01 or 00 00 00 01; the system carries pictures as NAL units each led
// by its length as a 4-byte big-endian number.

#include <vector>

#include "platform/bytes.h"

namespace platform::video {

// The NAL units of an Annex B stream in order, as views into it: bytes before the first
// start code are not a unit, and the zero bytes that pad a unit before the next start code
// (the first byte of a 4-byte start code, or trailing zeros) are not part of it. Empty
// units are left out.
std::vector<ByteView> annexBUnits(ByteView stream);

// Appends each unit of an Annex B stream to `out` with its 4-byte length.
void appendLengthPrefixed(Bytes& out, ByteView stream);

}  // namespace platform::video
