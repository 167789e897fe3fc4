#pragma once

// What DisplayCapturer needs of the platform's screen capture: streams of one display's
// pictures at a configured size and rate, and a hold that keeps the display awake. The X11
// layer is the real one; tests script their own to drive the capturer's races.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "platform/video/nv12_picture.h"
#include "rfb/geometry.h"
#include "server/frame_source.h"

namespace server {

// The display a stream captures: its bounds in global desktop coordinates (points) and its
// size in pixels.
struct CapturedDisplay {
  rfb::RectF bounds;
  PixelSize pixels;
};

// How a stream captures. Pictures are always NV12 ('420v' video range) and never show the
// cursor, which travels separately.
struct CaptureConfiguration {
  int width = 0;
  int height = 0;
  double minimumFrameInterval = 1.0 / 60;  // seconds
  std::size_t queueDepth = 5;              // pictures the consumer may hold at once
  bool showsCursor = false;
  friend bool operator==(const CaptureConfiguration&, const CaptureConfiguration&) = default;
};

struct CaptureHandlers {
  std::function<void(platform::video::Picture)> onPicture;
  // The stream ended by itself.
  std::function<void(std::exception_ptr)> onStopped;
  // The display configuration changed; the stream keeps capturing what it captured.
  std::function<void()> onDisplayChanged;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Pictures of the new configuration follow. Throws; the old configuration stays then.
  virtual boost::asio::awaitable<void> update(CaptureConfiguration configuration) = 0;
  // No handler is called once this returns. Never throws; any number of times.
  virtual boost::asio::awaitable<void> stop() = 0;
};

class CaptureLayer {
 public:
  // Builds the configuration for the display that was found.
  using Configure = std::function<CaptureConfiguration(const CapturedDisplay&)>;
  struct Started {
    std::shared_ptr<CaptureStream> stream;
    CapturedDisplay display;
    CaptureConfiguration configuration;
  };
  // Something held for as long as the display must stay awake.
  using WakeHold = std::shared_ptr<void>;

  virtual ~CaptureLayer() = default;
  // Finds the main display, asks `configure` how to capture it and starts a stream that
  // watches display changes from before the display was read. Throws
  // CaptureError::noDisplay without a display, or the platform's error.
  virtual boost::asio::awaitable<Started> startStream(Configure configure, CaptureHandlers handlers) = 0;
  // Wakes the display and keeps it awake until the hold is released; null when that cannot
  // be had. Both may talk to the display, so neither runs on the caller's executor.
  virtual boost::asio::awaitable<WakeHold> keepDisplayAwake() = 0;
  virtual boost::asio::awaitable<void> release(WakeHold hold) = 0;
};

}  // namespace server
