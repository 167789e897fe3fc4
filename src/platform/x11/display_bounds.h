#pragma once

// Which part of the X screen is "the display": the primary RandR output's CRTC, else the
// first RandR monitor, else the whole screen. Multi-head screens are one big root window in
// X11, so capture and pointer coordinates both take this rectangle in root coordinates.

#include <optional>
#include <span>

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

// A rectangle of the root window, in pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool intersects(const PixelRect& other) const {
    return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height;
  }
  bool contains(const PixelRect& other) const {
    return other.x >= x && other.y >= y && other.x + other.width <= x + width && other.y + other.height <= y + height;
  }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The choice itself: an empty primary (an output that is off) or monitor does not count.
PixelRect chooseDisplayBounds(std::optional<PixelRect> primary, std::span<const PixelRect> monitors,
                              PixelRect screen);

// Asks the server. Without RandR the whole screen.
PixelRect readDisplayBounds(const XcbConnection& connection);

// The root window as it is now, which a change of the screen's size leaves the connection's
// setup behind; empty when the server does not answer.
PixelRect readRootRect(const XcbConnection& connection);

}  // namespace platform::x11
