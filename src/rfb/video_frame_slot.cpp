#include "rfb/video_frame_slot.h"

#include <utility>

namespace rfb {

// The replaced picture is released after the lock is let go: freeing a large picture must
// not hold up readers.

void VideoFrameSlot::put(platform::video::ImageBuffer frame) {
  {
    std::lock_guard guard(lock_);
    std::swap(frame_, frame);
    ++number_;
  }
}

std::optional<VideoFrameSlot::Latest> VideoFrameSlot::latest() const {
  std::lock_guard guard(lock_);
  if (!frame_) return std::nullopt;
  return Latest{frame_, number_};
}

void VideoFrameSlot::clear() {
  platform::video::ImageBuffer old;
  std::lock_guard guard(lock_);
  std::swap(frame_, old);
}

}  // namespace rfb
