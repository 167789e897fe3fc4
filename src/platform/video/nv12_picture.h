#pragma once

// A captured picture on its way from the display to the video encoder: NV12 (a full-size
// luma plane, then one plane of interleaved Cb/Cr samples at half size in both directions),
// BT.709 colours in limited (video) range. Pictures are handed between threads read-only,
// so they travel as reference-counted handles; a producer that keeps a pool gives its
// pictures a deleter that returns them to it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::video {

class Nv12Picture {
 public:
  // Both dimensions are rounded up to even numbers, as 4:2:0 chroma needs; rows are padded
  // to a multiple of 64 bytes so that converters can write whole vectors. The samples are
  // left uninitialised for the producer to fill.
  Nv12Picture(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  std::size_t lumaStride() const { return stride_; }
  std::size_t chromaStride() const { return stride_; }
  const std::uint8_t* luma() const { return samples_.get(); }
  const std::uint8_t* chroma() const { return samples_.get() + stride_ * static_cast<std::size_t>(height_); }
  std::uint8_t* mutableLuma() { return samples_.get(); }
  std::uint8_t* mutableChroma() { return samples_.get() + stride_ * static_cast<std::size_t>(height_); }

 private:
  int width_;
  int height_;
  std::size_t stride_;
  std::unique_ptr<std::uint8_t[]> samples_;
};

using Picture = std::shared_ptr<const Nv12Picture>;

}  // namespace platform::video
