/*
 * Keeps a stream of the main display's pictures running and replaces it when the display changes.
 * start() takes a wake hold and opens a stream, configure() updates it in place, displayChanged()
 * has restart() swap it on strand_, and stop() ends it. mutex_ guards the stream, options and
 * flags and is let go before each wait, so the code looks at them again afterwards. `generation_`
 * tells the current stream's reports from older ones, and the two option versions tell whether a
 * stream has the newest options.
 */
#include "server/capture/display_capturer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace server {

namespace {

// Rounds down to an even number, since NV12 stores colour at half size in both directions, and
// never below 2: 1365.3 becomes 1364, and 0.4 becomes 2.
int pictureSide(double side, double scale) {
  const double scaled = std::trunc(side * scale);
  if (scaled < 3) return 2;
  return static_cast<int>(scaled) & ~1;
}

rfb::SizeF sizeOf(const rfb::RectF& bounds) { return {bounds.width, bounds.height}; }

// The coroutine owns `capturer` as a parameter, which keeps the object alive until the detached
// restart has finished.
boost::asio::awaitable<void> runRestart(std::shared_ptr<DisplayCapturer> capturer,
                                        boost::asio::awaitable<void> (DisplayCapturer::*restart)()) {
  co_await ((*capturer).*restart)();
}

}  // namespace

// Automatic starts from the size in points, the other resolutions from native pixels. Limits apply
// to the long and short side, so orientation does not matter, and one scale of at most 1 keeps the
// proportions: 2160 x 3840 pixels at fullHD scale by 0.5 to 1080 x 1920.
PixelSize DisplayCapturer::pictureSize(rfb::SizeF points, PixelSize nativePixels,
                                       rfb::VideoStreamOptions::Resolution resolution) {
  const bool automatic = resolution == rfb::VideoStreamOptions::Resolution::automatic;
  const double width = automatic ? points.width : nativePixels.width;
  const double height = automatic ? points.height : nativePixels.height;
  // Written as a negation so that NaN is caught along with zero and negative sides, before the
  // divisions below.
  if (!(width > 0) || !(height > 0)) return {2, 2};
  const double longSide = std::max(width, height);
  const double shortSide = std::min(width, height);
  double scale = std::min({1.0, 4096 / longSide, 2304 / shortSide});
  if (const auto limit = rfb::VideoStreamOptions::maximumDimensions(resolution))
    scale = std::min({scale, limit->first / longSide, limit->second / shortSide});
  return {pictureSide(width, scale), pictureSide(height, scale)};
}

CaptureConfiguration DisplayCapturer::configuration(rfb::SizeF points, PixelSize pixels,
                                                    rfb::VideoStreamOptions options) {
  const PixelSize size = pictureSize(points, pixels, options.resolution);
  CaptureConfiguration configuration;
  configuration.width = size.width;
  configuration.height = size.height;
  configuration.minimumFrameInterval = 1.0 / static_cast<int>(options.frameRate);
  configuration.queueDepth = 5;
  configuration.showsCursor = false;
  return configuration;
}

std::shared_ptr<DisplayCapturer> DisplayCapturer::make(std::shared_ptr<CaptureLayer> layer,
                                                       platform::IoContext& context) {
  return std::shared_ptr<DisplayCapturer>(new DisplayCapturer(std::move(layer), context));
}

DisplayCapturer::DisplayCapturer(std::shared_ptr<CaptureLayer> layer, platform::IoContext& context)
    : layer_(std::move(layer)), strand_(boost::asio::make_strand(context)) {}

rfb::RectF DisplayCapturer::displayBounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

boost::asio::awaitable<PixelSize> DisplayCapturer::start(OnFrame onFrame, OnFailure onFailure) {
  {
    std::lock_guard lock(mutex_);
    onFrame_ = std::move(onFrame);
    onFailure_ = std::move(onFailure);
    // Cleared before the first wait, so that a stop() arriving during the waits sets it again and
    // startStream() does not keep its stream.
    stopped_ = false;
  }
  wakeHold_ = co_await layer_->keepDisplayAwake();
  co_return co_await startStream();
}

// The handlers hold the capturer weakly, so a stream does not keep its owner alive. They copy the
// callback under the lock and call it after letting go, so that a callback may call into the
// capturer without a deadlock.
CaptureHandlers DisplayCapturer::handlersFor(std::uint64_t generation) {
  std::weak_ptr<DisplayCapturer> weak = weak_from_this();
  CaptureHandlers handlers;
  handlers.onPicture = [weak, generation](platform::video::Picture picture) {
    auto self = weak.lock();
    if (!self) return;
    OnFrame onFrame;
    {
      std::lock_guard lock(self->mutex_);
      if (generation != self->generation_) return;
      onFrame = self->onFrame_;
    }
    if (onFrame) onFrame(std::move(picture));
  };
  handlers.onStopped = [weak, generation](std::exception_ptr error) {
    auto self = weak.lock();
    if (!self) return;
    OnFailure onFailure;
    {
      std::lock_guard lock(self->mutex_);
      // A stream the restart is replacing ends because it was told to.
      if (generation != self->generation_ || self->restarting_ || self->stopped_) return;
      onFailure = self->onFailure_;
    }
    if (onFailure) onFailure(std::move(error));
  };
  handlers.onDisplayChanged = [weak, generation] {
    if (auto self = weak.lock()) self->displayChanged(generation);
  };
  return handlers;
}

boost::asio::awaitable<PixelSize> DisplayCapturer::startStream() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Advanced before the layer is asked, so that late pictures of generation 3 are dropped once
    // generation 4 begins. The new stream's handlers may run before this method resumes.
    generation = ++generation_;
    starting_ = true;
  }
  std::uint64_t readVersion = 0;
  CaptureLayer::Configure configure = [this, &readVersion](const CapturedDisplay& display) {
    std::lock_guard lock(mutex_);
    // Noted together with the options that were read, so that catchUpOptions() can tell when newer
    // ones came after this point.
    readVersion = optionsVersion_;
    return configuration(sizeOf(display.bounds), display.pixels, options_);
  };
  CaptureHandlers handlers = handlersFor(generation);
  CaptureLayer::Started started;
  std::exception_ptr failure;
  try {
    started = co_await layer_->startStream(std::move(configure), std::move(handlers));
  } catch (...) {
    // Kept rather than passed on at once, because `starting_` has to be cleared after a failure
    // too.
    failure = std::current_exception();
  }
  bool keep = false;
  bool restartNow = false;
  {
    std::lock_guard lock(mutex_);
    starting_ = false;
    if (!failure) {
      // When stop() came first it found no stream to take, so this one is not stored and is
      // stopped below, outside the lock.
      keep = !stopped_;
      if (keep) {
        stream_ = started.stream;
        bounds_ = started.display.bounds;
        nativePixels_ = started.display.pixels;
        streamOptionsVersion_ = readVersion;
        // A change seen while the stream started, outside a restart that checks for it.
        if (changedAgain_ && !restarting_) {
          changedAgain_ = false;
          restarting_ = true;
          restartNow = true;
        }
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!keep) co_await started.stream->stop();
  if (restartNow) spawnRestart();
  co_return PixelSize{started.configuration.width, started.configuration.height};
}

void DisplayCapturer::displayChanged(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || generation != generation_) return;
    // A change during a start or restart is only noted, so that two restarts never run at once.
    if (restarting_ || starting_ || !stream_) {
      changedAgain_ = true;
      return;
    }
    // Restarting from here on, not once the task runs: the stream may fail meanwhile because
    // of the change (a grab of a screen that shrank), and that is no failure of the capture.
    restarting_ = true;
  }
  spawnRestart();
}

// The caller sets `restarting_` under the lock first. A detached task has nobody to receive its
// exceptions, so restart() reports failures through `onFailure_`.
void DisplayCapturer::spawnRestart() {
  boost::asio::co_spawn(strand_, runRestart(shared_from_this(), &DisplayCapturer::restart), boost::asio::detached);
}

boost::asio::awaitable<void> DisplayCapturer::restart() {
  std::shared_ptr<CaptureStream> old;
  {
    std::lock_guard lock(mutex_);
    // Taking the stream out of `stream_` decides who stops it: either this restart or stop(), not
    // both.
    old = std::move(stream_);
  }
  // Without a stream, stop() took it first and waits for this restart to end.
  if (!old) old = nextRestartRound(false);
  while (old) {
    // The old stream has stopped and been released before its successor starts, so the two do not
    // capture side by side.
    co_await old->stop();
    old.reset();
    std::exception_ptr failure;
    try {
      co_await startStream();
      std::shared_ptr<CaptureStream> current;
      {
        std::lock_guard lock(mutex_);
        current = stream_;
      }
      if (current) co_await catchUpOptions(current);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      OnFailure onFailure;
      {
        std::lock_guard lock(mutex_);
        // A failure after stop() is not reported, as nobody expects pictures any more.
        if (!stopped_) onFailure = onFailure_;
      }
      if (onFailure) onFailure(failure);
    }
    old = nextRestartRound(!failure);
  }
}

// Returns the stream to replace next, with `restarting_` still set, or ends the restart and
// returns null. After a failed round it always ends, even if another change was noted.
std::shared_ptr<CaptureStream> DisplayCapturer::nextRestartRound(bool mayGoOn) {
  std::vector<platform::OneShotResolver<void>> waiters;
  {
    std::lock_guard lock(mutex_);
    // Going on and ending are decided in one step with the end of `restarting_`: a change
    // reported between the two would count on a restart that had already chosen to end, and
    // its stream reports no second one.
    if (mayGoOn && changedAgain_ && !stopped_ && stream_) {
      changedAgain_ = false;
      return std::move(stream_);
    }
    restarting_ = false;
    changedAgain_ = false;
    waiters = std::move(restartWaiters_);
    restartWaiters_.clear();
  }
  // Resolved after the lock is released, so that a stop() that resumes does not meet a held mutex.
  for (auto& waiter : waiters) waiter.resolve();
  return nullptr;
}

// Repeats until the stream has the newest options. If version 4 is being applied when configure()
// raises the count to 5, the next pass sees 5 against 4 and updates again.
boost::asio::awaitable<void> DisplayCapturer::catchUpOptions(std::shared_ptr<CaptureStream> stream) {
  for (;;) {
    rfb::VideoStreamOptions options;
    std::uint64_t version = 0;
    rfb::SizeF points;
    PixelSize pixels;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || stream_ != stream || optionsVersion_ == streamOptionsVersion_) co_return;
      options = options_;
      version = optionsVersion_;
      points = sizeOf(bounds_);
      pixels = nativePixels_;
    }
    co_await stream->update(configuration(points, pixels, options));
    std::lock_guard lock(mutex_);
    // The stream may have been replaced during the update, and the version must not be credited to
    // its successor.
    if (stream_ == stream) streamOptionsVersion_ = version;
  }
}

// With a stream running, the options are stored only once it has accepted them; if it refuses, the
// exception reaches the caller and the earlier options stay in force.
boost::asio::awaitable<void> DisplayCapturer::configure(rfb::VideoStreamOptions options) {
  std::shared_ptr<CaptureStream> stream;
  rfb::SizeF points;
  PixelSize pixels;
  {
    std::lock_guard lock(mutex_);
    if (restarting_ || starting_) {
      // The stream being started reads them, or is brought up to date when it runs.
      options_ = options;
      ++optionsVersion_;
      co_return;
    }
    stream = stream_;
    if (!stream) co_return;
    points = sizeOf(bounds_);
    pixels = nativePixels_;
  }
  std::exception_ptr failure;
  try {
    co_await stream->update(configuration(points, pixels, options));
  } catch (...) {
    failure = std::current_exception();
  }
  std::shared_ptr<CaptureStream> replacement;
  {
    std::lock_guard lock(mutex_);
    const bool replaced = stream_ != stream || restarting_;
    // A stream that a restart stopped under the update is no reason to refuse the options:
    // they go to its successor.
    if (failure && !replaced) std::rethrow_exception(failure);
    options_ = options;
    ++optionsVersion_;
    // For a replaced stream the version is left behind on purpose: the mismatch is what makes
    // catchUpOptions() update the successor.
    if (!replaced) streamOptionsVersion_ = optionsVersion_;
    else if (!restarting_ && !stopped_) replacement = stream_;
  }
  if (replacement) co_await catchUpOptions(replacement);
}

boost::asio::awaitable<void> DisplayCapturer::stop() {
  std::shared_ptr<CaptureStream> stream;
  std::optional<platform::OneShot<void>> restartEnded;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stream = std::move(stream_);
    onFrame_ = nullptr;
    if (restarting_) {
      auto [waiter, resolver] = platform::makeOneShot<void>();
      // Registered under the same lock that reads `restarting_`, so the restart cannot end in
      // between and leave this waiter unresolved.
      restartWaiters_.push_back(std::move(resolver));
      restartEnded.emplace(std::move(waiter));
    }
  }
  if (stream) co_await stream->stop();
  // The restart stops the stream it started once it sees stop() came first.
  if (restartEnded) co_await restartEnded->wait();
  // Let go last, so that the display stays awake until the stream and any restart have ended.
  co_await layer_->release(std::move(wakeHold_));
}

}  // namespace server
