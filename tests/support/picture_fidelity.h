#pragma once

// How close a decoded picture comes to the picture that was encoded: the peak
// signal-to-noise ratio of their luma, with the decoded BGRA read back through the BT.709
// limited-range matrix that the video pictures carry.

#include "platform/video/bgra_image.h"
#include "platform/video/nv12_picture.h"

namespace testing_support {

// In dB; infinity for identical luma. The two must have one size.
double lumaPSNR(const platform::video::BgraImage& decoded, const platform::video::Nv12Picture& original);

}  // namespace testing_support
