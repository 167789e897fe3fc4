#pragma once

// When capture may take its next picture: at most one a frame interval in the long run,
// never two closer than half of one. A fixed grid of ticks would hold each change
// until the next tick, up to a whole interval, at a phase set by chance when the capture
// starts. Instead the interval is a budget (a token bucket a few pictures deep): a screen
// that changes once an interval is taken as each change arrives, and a change that comes
// late, or a capture thread woken late, leaves no lasting wait behind it, as a tick that
// moved with it would. Used from one thread.

#include <chrono>

namespace platform::x11 {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration interval, Clock::time_point now = Clock::now());

  // The earliest moment of the next picture.
  Clock::time_point next() const;
  bool due(Clock::time_point now) const { return now >= next(); }
  // A picture was taken at `now`.
  void taken(Clock::time_point now);
  // The next picture may come at once, whatever came before.
  void allowNow(Clock::time_point now);
  void setInterval(Clock::duration interval);

 private:
  Clock::duration interval_;
  // The budget at `last_`, in time: an interval's worth buys a picture.
  Clock::duration credit_{};
  Clock::time_point last_;
  bool forced_ = true;
};

}  // namespace platform::x11
