#pragma once

// Screen pixels (32-bit, bytes B, G, R, X) to NV12 of the same size: BT.709 colours in
// limited (video) range, chroma the mean of each 2×2 block, all in integer arithmetic that
// rounds to the nearest level. A 1080p picture takes well under a millisecond on one core
// with AVX2, several times faster than a general scaler's unscaled path, which is what the
// whole capture path of a moving screen needs.

#include <cstddef>
#include <cstdint>

namespace platform::x11 {

struct BgrxImage {
  const std::uint8_t* pixels;
  std::size_t bytesPerRow;
  int width;   // even
  int height;  // even
};

struct Nv12Planes {
  std::uint8_t* luma;
  std::size_t lumaStride;
  std::uint8_t* chroma;  // Cb, Cr interleaved, half the height
  std::size_t chromaStride;
};

// Uses the fastest code this processor runs.
void convertBgrxToNv12(const BgrxImage& source, const Nv12Planes& destination);
// The plain C++ code the fast one must match exactly, for processors without AVX2.
void convertBgrxToNv12Portable(const BgrxImage& source, const Nv12Planes& destination);
// Whether convertBgrxToNv12 runs vector code here.
bool bgrxToNv12IsVectorised();

}  // namespace platform::x11
