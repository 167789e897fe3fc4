#pragma once

// A top-level window of the screen's own visual told to use the screen's own colormap. The
// toolkit gives its windows a colormap of its own making, even for that visual, where the
// colormap changes no colour. Programs that read the screen window by window, as xwd does on
// a screen that offers more than one visual, group the windows by visual and colormap and
// read each group's area through one window of the group, whatever lies above it there: a
// request window over the main window, the two alike and unlike the desktop, was read through
// the main window, where the server has nothing of what the request window covers, and its
// body came out black. With the screen's colormap they are read as the desktop around them is.

#include <xcb/xcb.h>

namespace platform::x11 {

// Before `window` is mapped; a window of another visual (one with an alpha channel, say) keeps
// the colormap it has, which is the only kind that visual can have.
void useScreenColormap(xcb_connection_t* connection, xcb_window_t window);

}  // namespace platform::x11
