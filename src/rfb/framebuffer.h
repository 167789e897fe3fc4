#pragma once

// The remote desktop as 32-bit BGRA pixels: the client session draws the classic encodings
// into it and any number of viewer threads read it. Every operation holds the framebuffer's
// own lock for its whole duration, so readers see each operation whole (an update made of
// several operations may be seen half applied; the session reports complete updates).

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "platform/huge_pages.h"

namespace rfb {

class PixelConverter;
struct PixelFormat;

class Framebuffer {
 public:
  struct Snapshot {
    std::ptrdiff_t width = 0;
    std::ptrdiff_t height = 0;
    platform::Bytes bgra;  // width × height × 4 bytes, rows of width × 4, bytes B, G, R, A
  };

  // Negative sizes count as 0; every pixel starts opaque black.
  Framebuffer(std::ptrdiff_t width, std::ptrdiff_t height);
  Framebuffer(const Framebuffer&) = delete;
  Framebuffer& operator=(const Framebuffer&) = delete;

  std::ptrdiff_t width() const;
  std::ptrdiff_t height() const;
  // Drops the picture and starts again at the new size, opaque black.
  void resize(std::ptrdiff_t width, std::ptrdiff_t height);

  // The pixel's bytes (b, g, r, a); (0, 0, 0, 0) outside the framebuffer.
  std::array<std::uint8_t, 4> bgra(std::ptrdiff_t x, std::ptrdiff_t y) const;
  void setPixel(std::ptrdiff_t x, std::ptrdiff_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r);
  // Rectangles are clipped to the framebuffer; parts outside are not errors.
  void fill(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height, std::uint8_t b,
            std::uint8_t g, std::uint8_t r);
  // Raw RFB pixels of the whole unclipped rectangle, row-major, in `format`. Throws
  // RFBError.protocolError "Truncated raw rectangle" (drawing nothing) when `bytes` is short.
  void blitRaw(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
               platform::ByteView bytes, const PixelFormat& format);
  // Copies as if from a snapshot taken before the copy, so overlapping rectangles are safe.
  void copyRect(std::ptrdiff_t toX, std::ptrdiff_t toY, std::ptrdiff_t width, std::ptrdiff_t height,
                std::ptrdiff_t fromX, std::ptrdiff_t fromY);

  // For decoders that produce whole 0xAARRGGBB values: a clipped fill with one value, and a
  // clipped copy of a tile of `width` × `height` values (rows of `width`).
  void fillValue(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
                 std::uint32_t value);
  void drawTile(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
                const std::uint32_t* values);
  // A clipped rectangle of `width` × `height` source pixels of `bytesEach` bytes (rows of
  // `width`, at least that many bytes in `source`), converted straight into place.
  void drawConverted(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height,
                     platform::ByteView source, std::size_t bytesEach, const PixelConverter& converter);

  Snapshot snapshot() const;

  // Calls `body(pixels, width, height, bytesPerRow)` under the lock, without a copy; its
  // result or failure passes through. `body` must not call back into this framebuffer.
  template <typename Body>
  auto withLockedPixels(Body&& body) const {
    std::lock_guard guard(lock_);
    const platform::ByteView pixels(reinterpret_cast<const std::uint8_t*>(pixels_.data()), pixels_.size() * 4);
    return std::forward<Body>(body)(pixels, columns_, rows_, columns_ * 4);
  }

 private:
  struct Clip {
    std::ptrdiff_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return left >= right || top >= bottom; }
  };
  Clip clip(std::ptrdiff_t x, std::ptrdiff_t y, std::ptrdiff_t width, std::ptrdiff_t height) const;
  void fillClipped(const Clip& area, std::uint32_t value);
  void setSize(std::ptrdiff_t width, std::ptrdiff_t height);

  mutable std::mutex lock_;
  std::ptrdiff_t columns_ = 0;
  std::ptrdiff_t rows_ = 0;
  // 0xAARRGGBB, row-major, stride = columns_. A desktop's picture is megabytes that the
  // first update writes whole: in huge pages that costs a few faults rather than thousands.
  std::vector<std::uint32_t, platform::HugePageAllocator<std::uint32_t>> pixels_;
};

}  // namespace rfb
