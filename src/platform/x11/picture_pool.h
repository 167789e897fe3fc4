#pragma once

// A fixed number of NV12 pictures of one size, handed out as shared pictures that come
// back to the pool when their last holder lets go, so that capture allocates nothing per
// picture. A picture that comes back after the pool is gone is freed. Thread-safe.

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/video/nv12_picture.h"

namespace platform::x11 {

class PicturePool {
 public:
  // `onReturn` is called on the returning thread each time a picture comes back, so that a
  // producer that found the pool empty can sleep until then rather than look again and again.
  PicturePool(int width, int height, std::size_t capacity, std::function<void()> onReturn = {});
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  // A picture to fill, or null when all of them are out. `publish` turns it into the
  // shared handle that returns it.
  std::unique_ptr<video::Nv12Picture> take();
  video::Picture publish(std::unique_ptr<video::Nv12Picture> picture);
  // Pictures not handed out, including those not yet made.
  std::size_t available() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::x11
