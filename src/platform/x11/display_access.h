#pragma once

// What an X11 session lets this program do with its display. X11 grants no per-program
// permissions: capture is possible when the display opens and its root window can be read,
// input injection when the server offers the XTEST extension.

#include <string>

namespace platform::x11 {

struct DisplayAccess {
  bool opens = false;
  bool hasXTest = false;
  // Reading one pixel of the root window worked.
  bool captures = false;
};

// The session runs an X server, not a Wayland compositor (whose X11 compatibility server
// shows only X11 windows), judged from XDG_SESSION_TYPE.
bool isX11Session();

// Connects to `display` ($DISPLAY when empty), then asks for the XTEST extension and reads
// one pixel of the root window. Blocks as long as the server takes to answer, which a hung
// server never does.
DisplayAccess checkDisplayAccess(const std::string& display = {});

}  // namespace platform::x11
