#pragma once

// One compressed picture as a video rectangle carries it.

#include "platform/bytes.h"
#include "rfb/encoding/video_codec.h"

namespace server {

struct EncodedFrame {
  // NAL units, each led by its 4-byte big-endian length; a keyframe begins with the codec's
  // parameter sets in the same form.
  platform::Bytes data;
  bool isKeyframe = false;
  int width = 0;
  int height = 0;
  rfb::RFBVideoCodec codec = rfb::RFBVideoCodec::h264;
};

}  // namespace server
