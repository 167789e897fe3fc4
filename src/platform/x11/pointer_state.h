#pragma once

// What the desktop watcher reads of the pointer: the cursor image through XFixes and the
// pointer's position on the root window. Used on the watcher's thread, over its connection.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

// Width x height words, rows top to bottom, each 0xAARRGGBB premultiplied, as XFixes gives them.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotspotX = 0;
  int hotspotY = 0;
  std::vector<std::uint32_t> pixels;
};

struct PointerPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

class PointerState {
 public:
  // Cursor images need XFixes 2 or later; without it cursor() gives none.
  explicit PointerState(XcbConnection& connection);

  // The cursor shown now; none when it cannot be read or is larger than 512 on a side.
  std::optional<CursorImage> cursor();
  std::optional<PointerPosition> position();

 private:
  XcbConnection& connection_;
  bool haveCursorImages_ = false;
};

}  // namespace platform::x11
