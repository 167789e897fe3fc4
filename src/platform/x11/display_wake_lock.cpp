/*
 * Opens an X connection for this lock alone, suspends the screen saver on it where the server can,
 * then resets the saver and forces DPMS on so that a dark screen lights up. The suspension lasts
 * as long as the lock: the destructor ends it on the same connection.
 */
#include "platform/x11/display_wake_lock.h"

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

namespace platform::x11 {

std::unique_ptr<DisplayWakeLock> DisplayWakeLock::acquire(const std::string& display) {
  std::unique_ptr<XcbConnection> connection;
  try {
    connection = XcbConnection::open(display);
  } catch (const XcbError&) {
    return nullptr;
  }
  std::unique_ptr<DisplayWakeLock> lock(new DisplayWakeLock(std::move(connection)));
  xcb_connection_t* c = lock->connection_->get();
  if (lock->connection_->hasExtension(&xcb_screensaver_id)) {
    auto version = takeReply(c, xcb_screensaver_query_version_reply, xcb_screensaver_query_version(c, 1, 1));
    if (version && (version->server_major_version > 1 || version->server_minor_version >= 1)) {
      // The checked request waits for the server's verdict, so suspended_ is set only when no
      // error came back, and only then does the destructor have something to undo.
      XcbReply<xcb_generic_error_t> error(xcb_request_check(c, xcb_screensaver_suspend_checked(c, 1)));
      lock->suspended_ = !error;
    }
  }
  // Wakes a display that already blanked, as local activity would.
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
  if (lock->connection_->hasExtension(&xcb_dpms_id)) {
    auto capable = takeReply(c, xcb_dpms_capable_reply, xcb_dpms_capable(c));
    auto info = takeReply(c, xcb_dpms_info_reply, xcb_dpms_info(c));
    // Forcing a level while DPMS is disabled is a protocol error, hence the look at info->state
    // first.
    if (capable && capable->capable && info && info->state) xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
  }
  xcb_flush(c);
  return lock;
}

DisplayWakeLock::~DisplayWakeLock() {
  xcb_connection_t* c = connection_->get();
  if (suspended_ && !connection_->broken()) {
    xcb_screensaver_suspend(c, 0);
    xcb_flush(c);
  }
}

}  // namespace platform::x11
