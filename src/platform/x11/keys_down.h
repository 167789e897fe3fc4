#pragma once

// Which keys of the keyboard are down at this moment, as the X server has them: one bit per
// key code, as QueryKeymap answers. A key held since before a window took the keyboard is
// down here although the window never heard it go down.

#include <xcb/xcb.h>

#include <bitset>

namespace platform::x11 {

// Indexed by X key code (8 to 255).
using KeyCodes = std::bitset<256>;

// One round trip on `connection`; none down when the server does not answer.
KeyCodes keysDown(xcb_connection_t* connection);

}  // namespace platform::x11
