#include "platform/x11/frame_pacer.h"

#include <algorithm>

namespace platform::x11 {

FramePacer::FramePacer(Clock::duration interval, Clock::time_point now) : next_(now) { setInterval(interval); }

void FramePacer::setInterval(Clock::duration interval) {
  interval_ = interval;
  // Room for changes that come late by up to a quarter of an interval (a busy X server or
  // client) without the ticks following them away from the ones that come on time.
  slack_ = interval / 4;
}

void FramePacer::taken(Clock::time_point changedAt) {
  // Each picture moves the next at least an interval on, which bounds the rate; a change
  // that came after its tick moves the next to a little less than an interval after the
  // change, which is how the ticks come to sit just before the changes.
  next_ = std::max(next_ + interval_, changedAt + interval_ - slack_);
}

}  // namespace platform::x11
