/*
 * Draws numbered pictures of a synthetic scene on its own thread and hands each to the callback
 * given to start(). Size, rate, count and stop flag are shared under one mutex; configure()
 * changes the first two while the thread runs. stop() or the destructor sets the flag, wakes the
 * thread and joins it. The flag is never cleared.
 */
#include "synthetic_frame_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace server {

namespace {

int even(double value) { return std::max(2, static_cast<int>(std::floor(value / 2)) * 2); }

}  // namespace

// Long side is held against long side, so portrait scenes fit the same limit turned round. With a
// limit of 1280 by 720, a 1438x2560 scene scales by 0.5 to 718x1280, 719 being rounded down to
// even. A scene that already fits is returned as it is, odd sides included.
PixelSize fittedSize(PixelSize native, rfb::VideoStreamOptions::Resolution resolution) {
  const auto limit = rfb::VideoStreamOptions::maximumDimensions(resolution);
  if (!limit) return native;
  const double longSide = std::max(native.width, native.height);
  const double shortSide = std::min(native.width, native.height);
  const double scale = std::min({1.0, limit->first / longSide, limit->second / shortSide});
  if (scale >= 1.0) return native;
  return {even(native.width * scale), even(native.height * scale)};
}

SyntheticFrameSource::SyntheticFrameSource(Options options)
    : options_(options), size_{options.scene.width, options.scene.height}, rate_(options.rate) {}

SyntheticFrameSource::~SyntheticFrameSource() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Destroying a std::thread that is still joinable would terminate the program.
  if (thread_.joinable()) thread_.join();
}

rfb::RectF SyntheticFrameSource::displayBounds() const {
  return {0, 0, static_cast<double>(options_.scene.width), static_cast<double>(options_.scene.height)};
}

boost::asio::awaitable<PixelSize> SyntheticFrameSource::start(OnFrame onFrame, OnFailure) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) throw std::logic_error("SyntheticFrameSource started twice");
  onFrame_ = std::move(onFrame);
  thread_ = std::thread([this] { deliverPictures(); });
  co_return size_;
}

boost::asio::awaitable<void> SyntheticFrameSource::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that the thread cannot miss the wake-up between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // At most the picture being drawn is waited for.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  co_return;
}

boost::asio::awaitable<void> SyntheticFrameSource::configure(rfb::VideoStreamOptions options) {
  {
    std::lock_guard lock(mutex_);
    rate_ = static_cast<double>(options.frameRate);
    size_ = fittedSize({options_.scene.width, options_.scene.height}, options.resolution);
  }
  // A wait under way keeps its due time, as its condition looks only at stopping_.
  wake_.notify_all();
  co_return;
}

platform::video::Picture SyntheticFrameSource::picture(std::int64_t number, PixelSize size) const {
  SyntheticScene scene = options_.scene;
  scene.width = size.width;
  scene.height = size.height;
  return makeSyntheticPicture(scene, number);
}

std::int64_t SyntheticFrameSource::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void SyntheticFrameSource::deliverPictures() {
  using Clock = std::chrono::steady_clock;
  auto due = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (options_.pictureLimit > 0 && delivered_ >= options_.pictureLimit) {
      wake_.wait(lock, [&] { return stopping_; });
      break;
    }
    if (wake_.wait_until(lock, due, [&] { return stopping_; })) break;
    // Numbers start at 0, so a limit of 3 delivers pictures 0, 1 and 2.
    const std::int64_t number = delivered_;
    const PixelSize size = size_;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_));
    // Drawing and the callback run unlocked, so configure(), stop() and delivered() need not wait
    // for them to take the mutex.
    lock.unlock();
    auto next = picture(number, size);
    onFrame_(std::move(next));
    lock.lock();
    ++delivered_;
    // A source that fell behind goes on from now instead of catching up in a burst.
    due = std::max(due + interval, Clock::now());
  }
}

}  // namespace server
