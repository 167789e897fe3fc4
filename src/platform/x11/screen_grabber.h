#pragma once

// Reads a rectangle of the root window as 32-bit pixels (bytes B, G, R, X in memory), through
// a MIT-SHM segment where the server can attach one and through plain GetImage where it
// cannot (a server in another IPC namespace, as in containers, or without the extension).
// The segments are created readable by this user alone and removed as soon as the server
// has attached them, so no other local user can read the screen and none is left behind
// if the process dies. Two buffers alternate, so each grab can be compared with the one
// before it without a copy. Used from one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/x11/display_bounds.h"
#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

class ScreenGrabber {
 public:
  struct Image {
    const std::uint8_t* pixels = nullptr;
    std::size_t bytesPerRow = 0;
  };

  // Throws XcbError when the screen's pixels are not 32-bit little-endian TrueColor, the
  // only layout the converter takes. `forbidSharedMemory` is for tests of the fallback.
  ScreenGrabber(const XcbConnection& connection, PixelRect area, bool forbidSharedMemory = false);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Grabs the area into the next buffer; valid until the grab after next. Throws XcbError
  // when the server refuses or the connection broke.
  Image grab();
  // Whether the latest grab differs from the one before it (true for the first).
  bool changedSinceLastGrab() const;

  bool usesSharedMemory() const { return sharedMemory_; }
  // Why shared memory is not used, for the log; empty when it is.
  const std::string& fallbackReason() const { return fallbackReason_; }
  const PixelRect& area() const { return area_; }

 private:
  struct Buffer;
  bool attachSegments();

  const XcbConnection& connection_;
  const PixelRect area_;
  const std::size_t bytesPerRow_;
  bool sharedMemory_ = false;
  std::string fallbackReason_;
  std::unique_ptr<Buffer> buffers_[2];
  int current_ = -1;
  int grabs_ = 0;
};

}  // namespace platform::x11
