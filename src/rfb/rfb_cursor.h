#pragma once

// A cursor image as both sides of the system's RFB dialect carry it.

#include <cstdint>
#include <vector>

namespace rfb {

class RFBCursor {
 public:
  // `pixels` holds width x height words, rows from top to bottom, each 0xAARRGGBB with the
  // colours premultiplied by alpha (bytes B, G, R, A in memory). `scale` is image pixels per
  // screen point; below 1 it is taken as 1.
  RFBCursor(int width, int height, int hotspotX, int hotspotY, std::vector<std::uint32_t> pixels, int scale)
      : width_(width), height_(height), hotspotX_(hotspotX), hotspotY_(hotspotY), pixels_(std::move(pixels)),
        scale_(scale < 1 ? 1 : scale) {}

  // The cursor that hides the pointer.
  static RFBCursor hidden() { return RFBCursor(0, 0, 0, 0, {}, 1); }

  int width() const { return width_; }
  int height() const { return height_; }
  int hotspotX() const { return hotspotX_; }
  int hotspotY() const { return hotspotY_; }
  const std::vector<std::uint32_t>& pixels() const { return pixels_; }
  int scale() const { return scale_; }
  bool isHidden() const { return width_ == 0 || height_ == 0; }

  friend bool operator==(const RFBCursor&, const RFBCursor&) = default;

 private:
  int width_;
  int height_;
  int hotspotX_;
  int hotspotY_;
  std::vector<std::uint32_t> pixels_;
  int scale_;
};

}  // namespace rfb
