#pragma once

// When capture may take its next picture: at most one a frame interval on average. A fixed
// grid of ticks would hold each change until the next tick, up to a whole interval, at a
// phase set by chance when the capture starts; instead the ticks settle a quarter of an
// interval before the changes of a screen that changes once an interval, so that a picture
// is taken as soon as its change arrives. The phase follows when the changes came, not when
// the pictures were taken, so that a capture thread woken late under load does not drift
// later picture by picture until two changes share one. Used from one thread.

#include <chrono>

namespace platform::x11 {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration interval, Clock::time_point now = Clock::now());

  // The earliest moment of the next picture.
  Clock::time_point next() const { return next_; }
  bool due(Clock::time_point now) const { return now >= next_; }
  // A picture was taken of the screen as it was after a change at `changedAt` (the moment
  // of taking when it was not a change that asked for it).
  void taken(Clock::time_point changedAt);
  // The next picture may come at once, whatever came before.
  void allowNow(Clock::time_point now) { next_ = now; }
  void setInterval(Clock::duration interval);

 private:
  Clock::duration interval_;
  Clock::duration slack_;
  Clock::time_point next_;
};

}  // namespace platform::x11
