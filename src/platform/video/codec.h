#pragma once

// What the video layers over libavcodec share: the two codecs, the status every step
// reports (0 for success, else one of libavcodec's negative error numbers, AVERROR, which
// callers keep as they are), and libavcodec's own logging kept quiet.

#include <cstdint>

namespace platform::video {

enum class Codec { h264, hevc };

using Status = std::int32_t;

// Components report through their statuses and never print; libavcodec would otherwise
// write every complaint to standard error. Safe to call from any thread, any number of times.
void keepLibavQuiet();

}  // namespace platform::video
