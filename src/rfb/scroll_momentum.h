#pragma once

// The inertial tail that continues a flick: the speed decays by a fixed factor per
// millisecond until it falls below a stopping speed.

#include <optional>

#include "rfb/geometry.h"

namespace rfb {

struct ScrollMomentum {
  // Units per second, in the caller's distance units.
  static constexpr double startSpeed = 100;
  static constexpr double stopSpeed = 20;
  static constexpr double maximumSpeed = 6000;
  static constexpr double decelerationPerMillisecond = 0.998;

  struct Step {
    VectorF delta;
    bool finished = false;
  };

  VectorF velocity;

  // None for a flick slower than startSpeed (or not a number); a faster one than
  // maximumSpeed keeps its direction at that speed.
  static std::optional<ScrollMomentum> make(VectorF velocity);

  // The distance travelled during `seconds` under continuous decay, and whether the tail
  // has now slowed below stopSpeed.
  Step advance(double seconds);

 private:
  explicit ScrollMomentum(VectorF v) : velocity(v) {}
};

}  // namespace rfb
