#pragma once

#include <cstdint>
#include <optional>

#include "rfb/encoding/video_codec.h"

namespace rfb {

// A client session's running totals, handed out as a copy.
struct RFBTraffic {
  std::uint64_t bytesReceived = 0;
  // Framebuffer updates that carried pixel rectangles.
  int updates = 0;
  // Decoded video pictures and the time spent decoding them.
  int pictures = 0;
  std::uint64_t decodeNanoseconds = 0;
  // The codec of the latest video picture.
  std::optional<RFBVideoCodec> codec;

  friend bool operator==(const RFBTraffic& a, const RFBTraffic& b) {
    return a.bytesReceived == b.bytesReceived && a.updates == b.updates && a.pictures == b.pictures &&
           a.decodeNanoseconds == b.decodeNanoseconds && a.codec.has_value() == b.codec.has_value() &&
           (!a.codec || *a.codec == *b.codec);
  }
};

}  // namespace rfb
