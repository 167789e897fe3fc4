#include "platform/video/bgra_image.h"

#include <algorithm>

namespace platform::video {

BgraImage::BgraImage(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      bytesPerRow_((static_cast<std::size_t>(width_) * 4 + 63) / 64 * 64),
      // A 1080p picture is 8 MB; zero-filling it first would cost as much as converting it.
      pixels_(std::make_unique_for_overwrite<std::uint8_t[]>(bytesPerRow_ * static_cast<std::size_t>(height_))) {}

}  // namespace platform::video
