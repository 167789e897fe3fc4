#pragma once

// The newest decoded video picture of a high performance session, with a picture counter:
// the session's task puts pictures in, any number of viewer threads read the latest.

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/video/bgra_image.h"

namespace rfb {

class VideoFrameSlot {
 public:
  struct Latest {
    platform::video::ImageBuffer frame;
    std::uint64_t number = 0;
  };

  VideoFrameSlot() = default;
  VideoFrameSlot(const VideoFrameSlot&) = delete;
  VideoFrameSlot& operator=(const VideoFrameSlot&) = delete;

  // Replaces the stored picture and advances the counter (wrapping after 2^64 - 1).
  void put(platform::video::ImageBuffer frame);
  // None while the slot is empty.
  std::optional<Latest> latest() const;
  // Drops the picture; the counter keeps its value, so the next put continues the count.
  void clear();

 private:
  mutable std::mutex lock_;
  platform::video::ImageBuffer frame_;
  std::uint64_t number_ = 0;
};

}  // namespace rfb
