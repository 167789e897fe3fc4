/*
 * Judges the session from its environment and probes a display over a temporary connection that
 * closes on return.
 */
#include "platform/x11/display_access.h"

#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

bool isX11Session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // An unset variable counts as X11.
  return !type || std::strcmp(type, "wayland") != 0;
}

DisplayAccess checkDisplayAccess(const std::string& display) {
  DisplayAccess access;
  std::unique_ptr<XcbConnection> connection;
  try {
    connection = XcbConnection::open(display);
  } catch (const XcbError&) {
    // All fields are still false here.
    return access;
  }
  access.opens = true;
  access.hasXTest = connection->hasExtension(&xcb_test_id);
  auto cookie = xcb_get_image(connection->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection->root(), 0, 0, 1, 1,
                              ~std::uint32_t{0});
  const auto image = takeReply(connection->get(), xcb_get_image_reply, cookie);
  // A refused read gives no reply, which counts as no capture.
  access.captures = image != nullptr;
  return access;
}

}  // namespace platform::x11
