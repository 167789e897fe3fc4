#pragma once

// Continuous capture of one X display's primary output on a thread of its own. XDamage
// says when the screen changed; once damage inside the output has come and the frame rate
// allows (FramePacer), the output is grabbed, compared with the grab before it, and a
// changed picture is converted to NV12 at the picture size and handed on. Damage is missed by some drivers and
// compositors, so a slower comparison grab (three a second) backs it up. A picture is
// delivered at once after starting and after every change of settings, changed or not.
// RandR changes are watched from before the output's bounds are read, so none is missed in
// between; they are reported, and capture carries on with the old bounds until stopped. A
// grab that a change made impossible (the screen shrank under the old bounds) is no failure:
// the change is reported if it was not yet, and capture waits to be stopped.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/video/nv12_picture.h"
#include "platform/x11/display_bounds.h"

namespace platform::x11 {

struct CaptureSettings {
  int width = 0;  // the picture size, even
  int height = 0;
  std::chrono::nanoseconds interval{16'666'667};
  std::size_t pictures = 5;  // pictures in the pool: how far the consumer may fall behind
  friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

struct CaptureCallbacks {
  // Called once in start(), on its caller's thread, with the output's bounds.
  std::function<CaptureSettings(const PixelRect& bounds)> settingsFor;
  // The rest on the capture thread, never after stop() returned.
  std::function<void(video::Picture)> onPicture;
  // Capture ended by itself: the display went away or refused a grab it did not change.
  std::function<void(std::exception_ptr)> onStopped;
  std::function<void()> onDisplayChanged;
  std::function<void(const std::string&)> log;
};

struct CaptureOptions {
  bool forbidSharedMemory = false;
  // How often a still screen is grabbed to catch changes Damage did not report.
  std::chrono::milliseconds verificationInterval{333};
};

class ScreenCapture {
 public:
  // Opens its own connection to `display` ($DISPLAY when empty). Throws XcbError.
  static std::unique_ptr<ScreenCapture> start(const std::string& display, CaptureCallbacks callbacks,
                                              CaptureOptions options = {});
  ~ScreenCapture();  // stops
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  const PixelRect& bounds() const;
  bool usesSharedMemory() const;
  // Applies new settings on the capture thread and waits for it; a picture of the new size
  // follows at once. Throws when the thread cannot take them (the old ones stay).
  void update(const CaptureSettings& settings);
  // Ends the thread and waits for it. Any number of times, from any thread but the capture
  // thread itself.
  void stop();

 private:
  struct Loop;
  explicit ScreenCapture(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace platform::x11
