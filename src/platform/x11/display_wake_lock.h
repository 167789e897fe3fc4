#pragma once

// Keeps an X display from blanking while it is held: the screen saver (and with it DPMS,
// which MIT-SCREEN-SAVER 1.1 suspends too) is suspended on a connection of the lock's own,
// and a blanked or powered-down screen is woken once at the start. The server ends the
// suspension by itself if this process dies, as it belongs to the connection. X11 takes no
// name for either, so the session's name is not announced anywhere.

#include <memory>
#include <string>

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

class DisplayWakeLock {
 public:
  // Null when the display cannot be opened; missing extensions are skipped silently, as a
  // display that cannot be kept awake still serves.
  static std::unique_ptr<DisplayWakeLock> acquire(const std::string& display);
  ~DisplayWakeLock();
  DisplayWakeLock(const DisplayWakeLock&) = delete;
  DisplayWakeLock& operator=(const DisplayWakeLock&) = delete;

  bool suspendsScreenSaver() const { return suspended_; }

 private:
  explicit DisplayWakeLock(std::unique_ptr<XcbConnection> connection) : connection_(std::move(connection)) {}
  std::unique_ptr<XcbConnection> connection_;
  bool suspended_ = false;
};

}  // namespace platform::x11
