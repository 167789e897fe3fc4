#pragma once

// What each of the helper's windows tells the window manager just before it is mapped: no
// window can be minimised; the main window can be resized; the pairing and request windows
// are titled and closable only; a request window joins every workspace and stays above
// ordinary windows. Every window takes the screen's own colormap, so that whatever reads the
// screen finds each as it shows. Only the X11 platform has a window manager to tell;
// elsewhere (the offscreen platform of the tests) nothing is done.

class QWidget;

namespace helper {

enum class WindowKind { main, pairing, request };

// From the window's show event, which comes before its mapping.
void prepareForMapping(QWidget& window, WindowKind kind);

}  // namespace helper
