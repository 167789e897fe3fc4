#pragma once

// What the desktop watcher reads of the pointer: the cursor image through XFixes and the
// pointer's position on the root window. Used on the watcher's thread, over its connection.
//
// The cursor image is read only after the server has said it changed (XFixes cursor
// notifications), so a cursor that stays as it is costs no request at all; the position is
// one QueryPointer, sent together with the image's request when both are wanted.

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

// One look at the pointer. `cursor` is set only when the cursor may have changed since the
// last look and its new image could be read.
struct PointerReading {
  std::optional<CursorImage> cursor;
  std::optional<PointerPosition> position;
};

class PointerState {
 public:
  // Cursor images need XFixes 2 or later; without it no reading has a cursor.
  explicit PointerState(XcbConnection& connection);

  // Takes the connection's events meant for this; true when `event` was one.
  bool handle(const xcb_generic_event_t* event);

  // The first reading after construction has the cursor shown then; later ones only after
  // the server said the cursor changed. One round trip, whatever is asked.
  PointerReading read();

 private:
  XcbConnection& connection_;
  bool haveCursorImages_ = false;
  bool cursorChanged_ = true;
  std::uint8_t cursorNotify_ = 0;
};

}  // namespace platform::x11
