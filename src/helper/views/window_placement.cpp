#include "helper/views/window_placement.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace helper {

QRect placeWindow(const std::optional<QRect>& frame, QSize size, QSize minimum, const std::vector<QRect>& screens) {
  if (screens.empty()) return frame.value_or(QRect(QPoint(0, 0), size));
  // The screen the frame overlaps most; none when it overlaps none.
  const QRect* home = nullptr;
  long long most = 0;
  if (frame) {
    for (const QRect& screen : screens) {
      const QRect shared = screen.intersected(*frame);
      const long long area = shared.isEmpty() ? 0 : static_cast<long long>(shared.width()) * shared.height();
      if (area > most) {
        most = area;
        home = &screen;
      }
    }
  }
  const bool centred = home == nullptr;
  if (centred) home = &screens.front();
  if (frame) size = frame->size();
  size = size.boundedTo(home->size()).expandedTo(minimum);
  QRect placed(frame && !centred ? frame->topLeft() : QPoint(0, 0), size);
  if (centred) placed.moveCenter(home->center());
  // Wholly on the screen; a window larger than its screen keeps its top-left corner there.
  placed.moveLeft(std::max(home->left(), std::min(placed.left(), home->right() + 1 - placed.width())));
  placed.moveTop(std::max(home->top(), std::min(placed.top(), home->bottom() + 1 - placed.height())));
  return placed;
}

std::vector<QRect> availableScreens() {
  std::vector<QRect> screens;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) screens.push_back(primary->availableGeometry());
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen != primary) screens.push_back(screen->availableGeometry());
  }
  return screens;
}

}  // namespace helper
