#pragma once

// High-performance mode: each "capture" connection is served by a screen server of its
// own, with a display capturer and an X11 desktop (input sink and desktop watcher at once)
// on the helper's display, opened once the controller has finished its handshake; a device has
// a few such sessions at once, and one more is refused with the reason. The server runs on its own strand of the shared pool; nothing
// of it touches the GUI thread. Its end is reported once: with the failure's text, or with
// none when the controller ended the session or the stop asked for the end. The stop only
// cancels the connection, which makes the server's pending read fail; it returns at once
// and may run on any thread, any number of times.

#include <string>

#include "helper/helper_model.h"

namespace helper {

// `display` as ":N", or empty for $DISPLAY. `name` is the desktop name controllers see;
// when empty, the computer's name, or "Computer" when it has none.
ScreenService makeScreenService(std::string display, std::string name);

}  // namespace helper
