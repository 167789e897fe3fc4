#pragma once

// A frame source without a display: the synthetic scene, one picture more at every tick of
// its own thread, at a rate it is given or that the client asks for. A source told to stop
// after a number of pictures then falls still, as a desktop nobody touches does, so that a
// client sees the server's refinements of the last one.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "server/frame_source.h"
#include "synthetic_picture.h"

namespace server {

class SyntheticFrameSource : public ConfigurableFrameSource {
 public:
  struct Options {
    SyntheticScene scene{1920, 1080};
    // Pictures a second until a client's frame rate replaces it; may be far above 120.
    double rate = 60;
    // Pictures delivered before the scene falls still; 0 keeps it moving.
    std::int64_t pictureLimit = 0;
  };

  explicit SyntheticFrameSource(Options options);
  ~SyntheticFrameSource() override;

  rfb::RectF displayBounds() const override;
  boost::asio::awaitable<PixelSize> start(OnFrame onFrame, OnFailure onFailure) override;
  boost::asio::awaitable<void> stop() override;
  // The frame rate becomes the rate; a resolution with a largest size scales the scene down
  // to fit it.
  boost::asio::awaitable<void> configure(rfb::VideoStreamOptions options) override;

  // The picture that number `number` was, at the size it was delivered.
  platform::video::Picture picture(std::int64_t number, PixelSize size) const;
  std::int64_t delivered() const;

 private:
  void deliverPictures();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  OnFrame onFrame_;
  PixelSize size_;
  double rate_;
  bool stopping_ = false;
  std::int64_t delivered_ = 0;
  std::thread thread_;
};

// The largest even size of the scene's proportions that fits `options`' resolution.
PixelSize fittedSize(PixelSize native, rfb::VideoStreamOptions::Resolution resolution);

}  // namespace server
