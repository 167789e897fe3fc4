/*
 * Gives a window the default colormap of its own screen, provided the window has that screen's
 * root visual; if either lookup fails, the window stays as it is.
 */
#include "platform/x11/screen_colormap.h"

#include "platform/x11/xcb_connection.h"

namespace platform::x11 {

void useScreenColormap(xcb_connection_t* connection, xcb_window_t window) {
  // Both requests go out before either reply is read, so the two cost one round trip.
  const auto attributesCookie = xcb_get_window_attributes(connection, window);
  const auto geometryCookie = xcb_get_geometry(connection, window);
  auto attributes = takeReply(connection, xcb_get_window_attributes_reply, attributesCookie);
  auto geometry = takeReply(connection, xcb_get_geometry_reply, geometryCookie);
  if (!attributes || !geometry) return;
  for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem; xcb_screen_next(&screens)) {
    const xcb_screen_t& screen = *screens.data;
    if (screen.root != geometry->root) continue;
    // The server refuses a colormap whose visual differs from the window's.
    if (attributes->visual != screen.root_visual || attributes->colormap == screen.default_colormap) return;
    const std::uint32_t colormap = screen.default_colormap;
    xcb_change_window_attributes(connection, window, XCB_CW_COLORMAP, &colormap);
    return;
  }
}

}  // namespace platform::x11
