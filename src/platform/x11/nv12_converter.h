#pragma once

// Captured screen pixels (32-bit, bytes B, G, R, X) to the NV12 pictures the encoder takes:
// BT.709 colours in limited range, scaled to the picture size where it differs from the
// screen's. A picture of the screen's own size, the common case and the one a moving screen
// must keep up with, goes through the vector code of bgrx_to_nv12.h on the calling thread;
// scaling is libswscale's, on as many threads as the process has CPUs (up to four). Used
// from one thread.

#include <cstddef>
#include <cstdint>

#include "platform/video/nv12_picture.h"

struct SwsContext;
struct AVFrame;

namespace platform::x11 {

class Nv12Converter {
 public:
  // Throws std::runtime_error when libswscale refuses the sizes.
  Nv12Converter(int sourceWidth, int sourceHeight, int pictureWidth, int pictureHeight);
  ~Nv12Converter();
  Nv12Converter(const Nv12Converter&) = delete;
  Nv12Converter& operator=(const Nv12Converter&) = delete;

  void convert(const std::uint8_t* pixels, std::size_t bytesPerRow, video::Nv12Picture& picture);

 private:
  // Null when the sizes match.
  SwsContext* context_ = nullptr;
  AVFrame* source_ = nullptr;
  AVFrame* destination_ = nullptr;
  int sourceWidth_, sourceHeight_, pictureWidth_, pictureHeight_;
};

}  // namespace platform::x11
