#include "platform/x11/xcb_connection.h"

#include <cstdint>
#include <string>
#include <utility>

namespace platform::x11 {

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& display) {
  std::string name = display;
  if (name.empty()) {
    const char* variable = std::getenv("DISPLAY");
    name = variable ? variable : "";
  }
  if (name.empty()) throw XcbError("No X display: DISPLAY is not set");
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(name.c_str(), &screenNumber);
  // xcb_connect never returns null; a failed connection must still be disconnected.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    throw XcbError("Cannot open the X display " + name);
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0 || !screens.data) {
    xcb_disconnect(connection);
    throw XcbError("The X display " + name + " has no screen " + std::to_string(screenNumber));
  }
  return std::unique_ptr<XcbConnection>(new XcbConnection(connection, screens.data, std::move(name)));
}

XcbConnection::XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName)
    : connection_(connection), screen_(screen), displayName_(std::move(displayName)) {}

XcbConnection::~XcbConnection() { xcb_disconnect(connection_); }

bool XcbConnection::hasExtension(xcb_extension_t* extension) const {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, extension);
  return data && data->present;
}

xcb_atom_t XcbConnection::atom(const std::string& name, bool onlyIfExists) const {
  auto cookie = xcb_intern_atom(connection_, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
  auto reply = takeReply(connection_, xcb_intern_atom_reply, cookie);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace platform::x11
