/*
 * Turns a flick's velocity into a decaying tail: make admits and caps it, then each advance
 * returns one step's distance and leaves the slowed velocity for the next.
 */
#include "rfb/scroll_momentum.h"

#include <cmath>

namespace rfb {
namespace {

// 0.998 per millisecond as a continuous rate per second, about -2.002.
const double kDecay = 1000 * std::log(ScrollMomentum::decelerationPerMillisecond);

double length(VectorF v) { return std::hypot(v.x, v.y); }

}  // namespace

std::optional<ScrollMomentum> ScrollMomentum::make(VectorF velocity) {
  const double speed = length(velocity);
  // Negated so that NaN, which fails the comparison, is refused too.
  if (!(speed >= startSpeed)) return std::nullopt;
  if (speed > maximumSpeed) {
    const double factor = maximumSpeed / speed;
    velocity = {velocity.x * factor, velocity.y * factor};
  }
  return ScrollMomentum(velocity);
}

ScrollMomentum::Step ScrollMomentum::advance(double seconds) {
  const double factor = std::exp(seconds * kDecay);
  // The integral of the decay over the step: 0.1 s gives about 0.0906.
  const double travelled = (factor - 1) / kDecay;
  const VectorF delta{velocity.x * travelled, velocity.y * travelled};
  velocity = {velocity.x * factor, velocity.y * factor};
  return {delta, length(velocity) < stopSpeed};
}

}  // namespace rfb
