#pragma once

// The framing of every video picture, H.264 and HEVC alike: NAL units, each preceded by its
// length as a 4-byte big-endian number.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/bytes.h"

namespace rfb::H264Payload {

// Bit 0 of a video rectangle's flags byte.
inline constexpr std::uint8_t keyframeFlag = 1;
inline constexpr std::uint8_t spsType = 7;
inline constexpr std::uint8_t ppsType = 8;

// The H.264 NAL unit type of a unit; 0 for an empty one.
std::uint8_t type(platform::ByteView unit);

// The units of a length-prefixed picture, in order, as views into it (so they live as long
// as the picture). Throws RFBError::protocolError on a length that overruns the picture.
std::vector<platform::ByteView> nalUnits(platform::ByteView picture);
std::vector<platform::ByteView> nalUnits(const platform::Bytes&& picture) = delete;

// Joins units into one length-prefixed buffer. Units are shorter than 4 GiB.
platform::Bytes avcc(std::span<const platform::ByteView> units);
platform::Bytes avcc(std::span<const platform::Bytes> units);

}  // namespace rfb::H264Payload
