#pragma once

// What the screen server learns from the desktop: cursor images, pointer moves and
// clipboard text, reported through callbacks that may run on any thread.

#include <functional>
#include <string>

#include "rfb/geometry.h"
#include "rfb/rfb_cursor.h"

namespace server {

class DesktopWatcher {
 public:
  using OnCursor = std::function<void(rfb::RFBCursor)>;
  // A display point in global desktop coordinates.
  using OnPointer = std::function<void(rfb::VectorF)>;
  // UTF-8 text newly on the local clipboard.
  using OnClipboard = std::function<void(std::string)>;

  virtual ~DesktopWatcher() = default;

  virtual void start(OnCursor onCursor, OnPointer onPointer, OnClipboard onClipboard) = 0;
  // Ends the callbacks; must be harmless when start() was never called.
  virtual void stop() = 0;
};

}  // namespace server
