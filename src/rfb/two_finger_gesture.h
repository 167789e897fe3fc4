#pragma once

// Tells a two-finger touch on a viewer apart as a zoom or a drag, and whether a drag can
// still pan a zoomed picture or should go to the remote screen.

#include "rfb/geometry.h"

namespace rfb {

struct TwoFingerGesture {
  enum class Intent { undecided, zoom, drag };

  Intent intent = Intent::undecided;

  // spreadChange: how much the distance between the fingers changed since the touch began;
  // travel: how far their midpoint moved. Once zoom or drag, the decision is final.
  Intent update(double spreadChange, double travel);

  // Whether `moving` can still move `picture` (in view coordinates) inside a view of `view`.
  static bool pansPicture(VectorF moving, RectF picture, SizeF view);
};

}  // namespace rfb
