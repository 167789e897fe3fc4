/*
 * Splits arbitrary bytes into units, joins them again and queries each unit under both codecs,
 * aborting when the round trip or a unit's bounds fail.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rfb/encoding/h264_payload.h"
#include "rfb/encoding/video_codec.h"
#include "rfb/rfb_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView picture(data, size);
  try {
    const auto units = rfb::H264Payload::nalUnits(picture);
    // A picture that splits joins back to the same bytes, and every unit lies inside it.
    const auto joined = rfb::H264Payload::avcc(units);
    // With size 0 the comparison is skipped, since data may then be null, which memcmp must not be
    // given.
    if (joined.size() != size || (size > 0 && std::memcmp(joined.data(), data, size) != 0)) std::abort();
    for (const auto unit : units) {
      if (unit.empty() || unit.data() < data || unit.data() + unit.size() > data + size) std::abort();
      (void)rfb::RFBVideoCodec(rfb::RFBVideoCodec::h264).parameterSet(unit);
      (void)rfb::RFBVideoCodec(rfb::RFBVideoCodec::hevc).parameterSet(unit);
      (void)rfb::H264Payload::type(unit);
    }
  } catch (const rfb::RFBError& error) {
    // Input may be refused, but only as a protocolError; another kind of RFBError aborts.
    if (error.kind() != rfb::RFBError::Case::protocolError) std::abort();
  }
  return 0;
}
