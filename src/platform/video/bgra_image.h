#pragma once

// A decoded picture in 32-bit BGRA (bytes B, G, R, A in memory, rows top to bottom). Images
// are shared read-only between the decoder that made them and every viewer that shows them,
// so they travel as reference-counted handles.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::video {

class BgraImage {
 public:
  // Rows are padded to `bytesPerRow` (a multiple of 64 bytes) so that converters can write
  // whole vectors; the pixel bytes are left uninitialised for the producer to fill.
  BgraImage(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  const std::uint8_t* data() const { return pixels_.get(); }
  std::uint8_t* mutableData() { return pixels_.get(); }
  const std::uint8_t* row(int y) const { return pixels_.get() + static_cast<std::size_t>(y) * bytesPerRow_; }

 private:
  int width_;
  int height_;
  std::size_t bytesPerRow_;
  std::unique_ptr<std::uint8_t[]> pixels_;
};

using ImageBuffer = std::shared_ptr<const BgraImage>;

}  // namespace platform::video
