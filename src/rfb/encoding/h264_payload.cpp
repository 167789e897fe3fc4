/*
 * Converts between a length-prefixed picture and its separate NAL units. Splitting copies nothing
 * and checks each length against the bytes left, while joining measures first and then copies into
 * one new buffer.
 */
#include "rfb/encoding/h264_payload.h"

#include <limits>
#include <string>

#include "rfb/big_endian.h"
#include "rfb/precondition.h"
#include "rfb/rfb_error.h"

namespace rfb::H264Payload {
namespace {

template <typename Unit>
platform::Bytes join(std::span<const Unit> units) {
  std::size_t total = 0;
  for (const auto& unit : units) total += 4 + unit.size();
  platform::Bytes out;
  out.reserve(total);
  for (const auto& unit : units) {
    require(unit.size() <= std::numeric_limits<std::uint32_t>::max(), "NAL unit of 4 GiB or more");
    appendU32(out, static_cast<std::uint32_t>(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace

// The type is the low five bits: 0x67 gives 7, an SPS.
std::uint8_t type(platform::ByteView unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

std::vector<platform::ByteView> nalUnits(platform::ByteView picture) {
  std::vector<platform::ByteView> units;
  std::size_t pos = 0;
  while (pos < picture.size()) {
    if (picture.size() - pos < 4) throw RFBError::protocolError("H.264 picture ends inside a NAL length");
    const std::uint32_t n = u32(picture, pos);
    // Subtracting from the size avoids a sum that could wrap, and the check above keeps it from
    // going below zero. In a 10-byte picture the first unit may have at most 6 bytes.
    if (n == 0 || n > picture.size() - pos - 4) {
      throw RFBError::protocolError("H.264 NAL of " + std::to_string(n) + " bytes overruns the picture");
    }
    units.push_back(picture.subspan(pos + 4, n));
    pos += 4 + std::size_t{n};
  }
  return units;
}

platform::Bytes avcc(std::span<const platform::ByteView> units) { return join(units); }

platform::Bytes avcc(std::span<const platform::Bytes> units) { return join(units); }

}  // namespace rfb::H264Payload
