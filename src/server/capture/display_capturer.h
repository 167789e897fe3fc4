#pragma once

// The screen server's frame source on a real display: it captures the main display at the
// size and frame rate the client asked for, hands every new picture to the server, keeps
// the display awake while it captures, and starts the capture again when the display
// configuration changes.
//
// Every shared field is guarded by `mutex_`; callbacks are copied out under it and called
// after it is released, and nothing waits while it is held. start(), configure() and stop()
// come from the server's strand; pictures, stream failures and display changes from the
// capture layer's threads; each display change starts a restart task on the capturer's own
// strand, and the capturer counts as restarting from the change on, so that the old stream's
// end before the task runs is no failure. Concurrent restarts collapse into one (which runs
// once more if the display changed again meanwhile); a configure() during a restart is
// applied to the new stream once it runs; a restart that races stop() leaves no stream
// running, as stop() waits for it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/io_pool.h"
#include "platform/one_shot.h"
#include "rfb/video_stream_options.h"
#include "server/capture/capture_layer.h"
#include "server/frame_source.h"

namespace server {

class DisplayCapturer : public ConfigurableFrameSource, public std::enable_shared_from_this<DisplayCapturer> {
 public:
  static std::shared_ptr<DisplayCapturer> make(std::shared_ptr<CaptureLayer> layer,
                                               platform::IoContext& context = platform::IoPool::shared().context());

  rfb::RectF displayBounds() const override;
  boost::asio::awaitable<PixelSize> start(OnFrame onFrame, OnFailure onFailure) override;
  boost::asio::awaitable<void> configure(rfb::VideoStreamOptions options) override;
  boost::asio::awaitable<void> stop() override;

  // The picture size for a display of `points` (its bounds' size) and `nativePixels`: the
  // points for `automatic`, the pixels otherwise, scaled down to at most 4096 × 2304 (either
  // way round) and to the resolution's own limit, with even sides of at least 2.
  static PixelSize pictureSize(rfb::SizeF points, PixelSize nativePixels, rfb::VideoStreamOptions::Resolution resolution);
  static CaptureConfiguration configuration(rfb::SizeF points, PixelSize pixels, rfb::VideoStreamOptions options);

 private:
  DisplayCapturer(std::shared_ptr<CaptureLayer> layer, platform::IoContext& context);

  // Starts a stream with the current options and makes it the current one unless stop()
  // came first. Returns its picture size.
  boost::asio::awaitable<PixelSize> startStream();
  CaptureHandlers handlersFor(std::uint64_t generation);
  void displayChanged(std::uint64_t generation);
  // Runs restart() on the capturer's strand; `restarting_` is set already.
  void spawnRestart();
  boost::asio::awaitable<void> restart();
  // Ends the restart, or returns the stream to replace next when the display changed again
  // and `mayGoOn`.
  std::shared_ptr<CaptureStream> nextRestartRound(bool mayGoOn);
  // Applies options that configure() stored while the stream was being replaced.
  boost::asio::awaitable<void> catchUpOptions(std::shared_ptr<CaptureStream> stream);

  const std::shared_ptr<CaptureLayer> layer_;
  platform::Strand strand_;

  mutable std::mutex mutex_;
  rfb::RectF bounds_;
  PixelSize nativePixels_;
  std::shared_ptr<CaptureStream> stream_;
  OnFrame onFrame_;
  OnFailure onFailure_;
  bool restarting_ = false;
  bool starting_ = false;
  bool changedAgain_ = false;
  bool stopped_ = false;
  rfb::VideoStreamOptions options_;
  // Counts changes of options_, so that a stream built from older ones is brought up to date.
  std::uint64_t optionsVersion_ = 0;
  std::uint64_t streamOptionsVersion_ = 0;
  // Tells the handlers of a replaced stream from the current one's.
  std::uint64_t generation_ = 0;
  CaptureLayer::WakeHold wakeHold_;
  std::vector<platform::OneShotResolver<void>> restartWaiters_;
};

}  // namespace server
