// The synthetic frame source: sizes fitted to a client's resolution, pictures from its own
// thread at its rate, and a scene that falls still after its limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/io_pool.h"
#include "support/child_process.h"
#include "synthetic_frame_source.h"

namespace {

using Resolution = rfb::VideoStreamOptions::Resolution;
using server::PixelSize;

TEST(SyntheticFrameSourceTest, SizesFitTheResolutionKeepingProportionsAndEvenDimensions) {
  struct Case {
    PixelSize native;
    Resolution resolution;
    PixelSize fitted;
  };
  // The side that reaches its limit first sets the scale. For 1366 × 768 within 1280 × 720 that is
  // the width: 768 × 1280 / 1366 is 719.6, which goes down to the even 718. For 2560 × 1600 it is
  // the height: 720 / 1600 is 0.45, and 0.45 × 2560 is 1152. A portrait screen has the limits
  // swapped.
  const Case cases[] = {
      {{1920, 1080}, Resolution::automatic, {1920, 1080}},
      {{3840, 2160}, Resolution::native, {3840, 2160}},
      {{3840, 2160}, Resolution::fullHD, {1920, 1080}},
      {{1920, 1080}, Resolution::qhd, {1920, 1080}},  // never scaled up
      {{2560, 1600}, Resolution::hd, {1152, 720}},    // the short side decides
      {{1080, 1920}, Resolution::hd, {720, 1280}},    // portrait
      {{1366, 768}, Resolution::hd, {1280, 718}},     // rounded down to even
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.native.width) + "x" + std::to_string(test.native.height));
    EXPECT_EQ(server::fittedSize(test.native, test.resolution), test.fitted);
  }
}

TEST(SyntheticFrameSourceTest, DeliversFromItsOwnThreadUntilItsLimitThenFallsStill) {
  platform::IoPool pool(1);
  server::SyntheticFrameSource::Options options;
  options.scene = {64, 48, false};
  options.rate = 500;
  options.pictureLimit = 5;
  server::SyntheticFrameSource source(options);
  // Written on the thread that delivers the pictures and read on the test's thread, hence atomic.
  std::atomic<int> count{0};
  std::atomic<bool> onCallerThread{false};
  const auto caller = std::this_thread::get_id();
  auto onFrame = [&](platform::video::Picture picture) {
    if (std::this_thread::get_id() == caller) onCallerThread = true;
    EXPECT_EQ(picture->width(), 64);
    ++count;
  };
  auto started = boost::asio::co_spawn(pool.context(), source.start(onFrame, [](std::exception_ptr) {}),
                                       boost::asio::use_future);
  // Starting yields the size the pictures will have, here the scene's own, since no client has
  // asked for another.
  EXPECT_EQ(started.get(), (PixelSize{64, 48}));
  ASSERT_TRUE(testing_support::waitUntil([&] { return count == 5; }, std::chrono::seconds(10)));
  // At 500 pictures a second, 50 ms leaves room for about 25 more, so a source that ran past its
  // limit of five would show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count, 5) << "still after the limit";
  EXPECT_FALSE(onCallerThread);
  // The counters are declared after the source and so destroyed before it. It is stopped while
  // they still exist, because its callback reaches them by reference.
  boost::asio::co_spawn(pool.context(), source.stop(), boost::asio::use_future).get();
  // Each number is always the same picture, so a receiver can compare with what was sent.
  const auto a = source.picture(3, {64, 48});
  const auto b = source.picture(3, {64, 48});
  // The comparison covers 48 whole strides of luma, including whatever bytes a row has past its 64
  // visible ones.
  EXPECT_EQ(std::memcmp(a->luma(), b->luma(), a->lumaStride() * 48), 0);
}

TEST(SyntheticFrameSourceTest, AClientsOptionsChangeTheSizeOfTheNextPictures) {
  platform::IoPool pool(1);
  server::SyntheticFrameSource::Options options;
  options.scene = {1920, 1080, false};
  options.rate = 200;
  server::SyntheticFrameSource source(options);
  // Guards `widths`, which the source's thread appends to while the test's thread looks at its
  // end.
  std::mutex mutex;
  std::vector<int> widths;
  auto onFrame = [&](platform::video::Picture picture) {
    std::lock_guard lock(mutex);
    widths.push_back(picture->width());
  };
  boost::asio::co_spawn(pool.context(), source.start(onFrame, [](std::exception_ptr) {}), boost::asio::use_future)
      .get();
  // The source is already running at 1920 × 1080 when the new options reach it; fitted to hd, that
  // becomes 1280 × 720.
  boost::asio::co_spawn(pool.context(), source.configure({Resolution::hd, rfb::VideoStreamOptions::FrameRate::fps120}),
                        boost::asio::use_future)
      .get();
  ASSERT_TRUE(testing_support::waitUntil(
      [&] {
        std::lock_guard lock(mutex);
        // Only the newest width counts, since pictures of the old size may have come first and
        // stay in the list. The check for empty has to come first, because an empty vector has no
        // last element.
        return !widths.empty() && widths.back() == 1280;
      },
      std::chrono::seconds(10)));
  boost::asio::co_spawn(pool.context(), source.stop(), boost::asio::use_future).get();
}

}  // namespace
