#include "rfb/two_finger_gesture.h"

#include <cmath>

namespace rfb {
namespace {

constexpr double kDragTravel = 12;
constexpr double kZoomSpread = 24;
// Keeps a picture that exactly fills the view from counting as pannable.
constexpr double kTolerance = 0.5;

}  // namespace

TwoFingerGesture::Intent TwoFingerGesture::update(double spreadChange, double travel) {
  if (intent != Intent::undecided) return intent;
  // The drag test comes first: a touch that meets both becomes a drag.
  if (travel >= kDragTravel && 2 * std::fabs(spreadChange) < travel) {
    intent = Intent::drag;
  } else if (std::fabs(spreadChange) >= kZoomSpread) {
    intent = Intent::zoom;
  }
  return intent;
}

bool TwoFingerGesture::pansPicture(VectorF moving, RectF picture, SizeF view) {
  if (std::fabs(moving.x) > std::fabs(moving.y)) {
    if (moving.x > 0) return picture.minX() < -kTolerance;
    return view.width + kTolerance < picture.maxX();
  }
  if (moving.y > 0) return picture.minY() < -kTolerance;
  if (moving.y < 0) return view.height + kTolerance < picture.maxY();
  return false;
}

}  // namespace rfb
