#pragma once

// Where a window goes among the screens: at its saved frame when that lies on a screen, or
// centred on the primary screen when nothing was saved or the frame lies on no screen any
// more (its monitor gone, or the display made smaller). Either way it ends wholly on one
// screen, moved and shrunk as little as that needs, never below its minimum size.

#include <QRect>

#include <optional>
#include <vector>

namespace helper {

// `frame` and the answer hold the outer top-left corner and the content's size. `screens`
// are the screens' available areas, the primary first; with none the frame stands.
QRect placeWindow(const std::optional<QRect>& frame, QSize size, QSize minimum, const std::vector<QRect>& screens);

// The available areas of the application's screens, the primary first.
std::vector<QRect> availableScreens();

}  // namespace helper
