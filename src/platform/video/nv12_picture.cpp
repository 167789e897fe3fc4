#include "platform/video/nv12_picture.h"

#include <algorithm>

namespace platform::video {

namespace {
int evenAtLeastZero(int value) { return value <= 0 ? 0 : (value + 1) / 2 * 2; }
}  // namespace

Nv12Picture::Nv12Picture(int width, int height)
    : width_(evenAtLeastZero(width)),
      height_(evenAtLeastZero(height)),
      stride_((static_cast<std::size_t>(width_) + 63) / 64 * 64),
      // Luma rows, then half as many chroma rows of the same stride.
      samples_(std::make_unique_for_overwrite<std::uint8_t[]>(stride_ * static_cast<std::size_t>(height_) * 3 / 2)) {}

}  // namespace platform::video
