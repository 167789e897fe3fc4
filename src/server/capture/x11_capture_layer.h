#pragma once

// The capture layer over an X display: each stream a platform::x11::ScreenCapture of its
// own, started and stopped off the caller's executor (connecting and joining the capture
// thread both block), and the display kept awake by a DisplayWakeLock, taken and let go off
// it too.

#include <functional>
#include <memory>
#include <string>

#include "platform/x11/screen_capture.h"
#include "server/capture/capture_layer.h"

namespace server {

class X11CaptureLayer : public CaptureLayer {
 public:
  using Log = std::function<void(const std::string&)>;

  // `display` as ":N", or empty for $DISPLAY.
  explicit X11CaptureLayer(std::string display, Log log = {}, platform::x11::CaptureOptions options = {});

  boost::asio::awaitable<Started> startStream(Configure configure, CaptureHandlers handlers) override;
  boost::asio::awaitable<WakeHold> keepDisplayAwake() override;
  boost::asio::awaitable<void> release(WakeHold hold) override;

 private:
  const std::string display_;
  const Log log_;
  const platform::x11::CaptureOptions options_;
};

}  // namespace server
