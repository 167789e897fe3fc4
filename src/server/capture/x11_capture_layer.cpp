/*
 * Turns the capture layer's coroutine calls into blocking calls on the X11 classes: each packs
 * what it needs into a closure, runs it through runBlocking and resumes with the result. When a
 * stream starts, the capture hands over the display's rectangle, the caller's configure function
 * chooses a configuration from it, and the settings derived from that go back to the capture. The
 * wake hold is independent of the streams and is given back through release().
 */
#include "server/capture/x11_capture_layer.h"

#include <chrono>
#include <cmath>

#include "platform/blocking_call.h"
#include "platform/x11/display_wake_lock.h"
#include "server/capture/capture_error.h"

namespace server {

namespace {

platform::x11::CaptureSettings settingsOf(const CaptureConfiguration& configuration) {
  platform::x11::CaptureSettings settings;
  settings.width = configuration.width;
  settings.height = configuration.height;
  // The interval comes in seconds and is rounded to the nearest nanosecond, not cut off: 1/60 s
  // becomes 16666667 ns.
  settings.interval = std::chrono::nanoseconds(std::llround(configuration.minimumFrameInterval * 1e9));
  settings.pictures = configuration.queueDepth;
  return settings;
}

class X11Stream : public CaptureStream {
 public:
  explicit X11Stream(std::unique_ptr<platform::x11::ScreenCapture> capture) : capture_(std::move(capture)) {}

  boost::asio::awaitable<void> update(CaptureConfiguration configuration) override {
    // The closure shares ownership of the capture, which therefore lasts until the call is over
    // even if the stream object is dropped meanwhile.
    auto work = [capture = capture_, settings = settingsOf(configuration)] {
      capture->update(settings);
      return true;
    };
    co_await platform::runBlocking<bool>(std::move(work));
  }

  boost::asio::awaitable<void> stop() override {
    auto work = [capture = capture_] {
      capture->stop();
      return true;
    };
    co_await platform::runBlocking<bool>(std::move(work));
  }

 private:
  std::shared_ptr<platform::x11::ScreenCapture> capture_;
};

}  // namespace

X11CaptureLayer::X11CaptureLayer(std::string display, Log log, platform::x11::CaptureOptions options)
    : display_(std::move(display)), log_(std::move(log)), options_(options) {}

boost::asio::awaitable<CaptureLayer::Started> X11CaptureLayer::startStream(Configure configure,
                                                                           CaptureHandlers handlers) {
  auto work = [display = display_, log = log_, options = options_, configure = std::move(configure),
               handlers = std::move(handlers)]() mutable {
    Started started;
    platform::x11::CaptureCallbacks callbacks;
    // Holds `started` and `configure` by reference, and both end with this work, so it may be
    // called only until the work returns.
    callbacks.settingsFor = [&](const platform::x11::PixelRect& bounds) {
      // X11 has no points: a display's bounds are its pixels.
      started.display.bounds = rfb::RectF{static_cast<double>(bounds.x), static_cast<double>(bounds.y),
                                          static_cast<double>(bounds.width), static_cast<double>(bounds.height)};
      started.display.pixels = PixelSize{bounds.width, bounds.height};
      // Checked before configure() runs, so that no configuration is derived from an empty
      // display.
      if (bounds.empty()) throw CaptureError::noDisplay();
      started.configuration = configure(started.display);
      return settingsOf(started.configuration);
    };
    callbacks.onPicture = std::move(handlers.onPicture);
    callbacks.onStopped = std::move(handlers.onStopped);
    callbacks.onDisplayChanged = std::move(handlers.onDisplayChanged);
    callbacks.log = log;
    started.stream = std::make_shared<X11Stream>(platform::x11::ScreenCapture::start(display, std::move(callbacks), options));
    return started;
  };
  co_return co_await platform::runBlocking<Started>(std::move(work));
}

boost::asio::awaitable<CaptureLayer::WakeHold> X11CaptureLayer::keepDisplayAwake() {
  // The lock opens a connection of its own and makes round trips on it.
  auto work = [display = display_]() -> WakeHold {
    return std::shared_ptr<platform::x11::DisplayWakeLock>(platform::x11::DisplayWakeLock::acquire(display));
  };
  co_return co_await platform::runBlocking<WakeHold>(std::move(work));
}

boost::asio::awaitable<void> X11CaptureLayer::release(WakeHold hold) {
  if (!hold) co_return;
  // Ending the suspension writes to the display, and closing the connection may wait.
  auto work = [hold = std::move(hold)]() mutable {
    // Dropped here rather than with the closure, so that this share of the hold is gone, on the
    // blocking thread, before the caller resumes.
    hold.reset();
    return true;
  };
  co_await platform::runBlocking<bool>(std::move(work));
}

}  // namespace server
