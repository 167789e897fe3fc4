// DisplayCapturer's sizing and its lifecycle over a scripted capture layer: the picture
// sizes of the display table, and the races of restarts with stop(), configure() and the
// old stream's end.

#include "server/capture/display_capturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/io_pool.h"
#include "server/capture/capture_error.h"
#include "support/async.h"

namespace {

using rfb::VideoStreamOptions;
using Resolution = rfb::VideoStreamOptions::Resolution;
using server::CaptureConfiguration;
using server::DisplayCapturer;
using server::PixelSize;

struct SizeCase {
  // Automatic sizes start from the points, the other resolutions from the pixels.
  rfb::SizeF points;
  PixelSize pixels;
  Resolution resolution;
  PixelSize expected;
};

TEST(DisplayCapturerSizing, PictureSizes) {
  // One scale serves both sides, so the shape is kept: for qhd, 2880 x 1800 is limited by height,
  // 1440 / 1800 = 0.8, giving 2304 x 1440. The limits turn with a portrait display, as in 1080 x
  // 1920 for fullHD. Native is capped as well: 6016 x 3384 shrinks to 4096 x 2304. Odd sides round
  // down to even ones, and a zero side in either size gives 2 x 2.
  const SizeCase cases[] = {
      {{1440, 900}, {2880, 1800}, Resolution::automatic, {1440, 900}},
      {{1440, 900}, {2880, 1800}, Resolution::native, {2880, 1800}},
      {{1440, 900}, {2880, 1800}, Resolution::qhd, {2304, 1440}},
      {{1440, 900}, {2880, 1800}, Resolution::fullHD, {1728, 1080}},
      {{1440, 900}, {2880, 1800}, Resolution::hd, {1152, 720}},
      {{3008, 1692}, {6016, 3384}, Resolution::native, {4096, 2304}},
      {{1440, 2560}, {2880, 5120}, Resolution::native, {2304, 4096}},
      {{1440, 2560}, {2880, 5120}, Resolution::fullHD, {1080, 1920}},
      {{1080, 1920}, {2160, 3840}, Resolution::native, {2160, 3840}},
      {{0, 900}, {0, 1800}, Resolution::native, {2, 2}},
      {{1440, 0}, {2880, 1800}, Resolution::automatic, {2, 2}},
      {{1001, 721}, {1001, 721}, Resolution::automatic, {1000, 720}},
      // Never larger than the source; tiny sides become 2.
      {{1920, 1080}, {1920, 1080}, Resolution::qhd, {1920, 1080}},
      {{5, 2}, {5, 2}, Resolution::automatic, {4, 2}},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(DisplayCapturer::pictureSize(c.points, c.pixels, c.resolution), c.expected)
        << c.pixels.width << "x" << c.pixels.height << " resolution " << static_cast<int>(c.resolution);
  }
}

TEST(DisplayCapturerSizing, Configuration) {
  const CaptureConfiguration configuration = DisplayCapturer::configuration(
      {1920, 1080}, {1920, 1080}, VideoStreamOptions(Resolution::hd, VideoStreamOptions::FrameRate::fps120));
  EXPECT_EQ(configuration.width, 1280);
  EXPECT_EQ(configuration.height, 720);
  // The interval is in seconds, the inverse of the frame rate.
  EXPECT_DOUBLE_EQ(configuration.minimumFrameInterval, 1.0 / 120);
  EXPECT_EQ(configuration.queueDepth, 5u);
  EXPECT_FALSE(configuration.showsCursor);
}

// A gate the layer's threads wait at until the test opens it.
class Gate {
 public:
  // Closing can release no one, so nobody is notified.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Threads in pass() and a test in waitUntilSomeoneWaits() share this condition variable, so
    // all must be woken.
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // The count rises before the wait so that the test can tell a thread has arrived. At an open
    // gate the lock is never let go between the two changes, so nobody sees the count rise.
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void waitUntilSomeoneWaits() {
    std::unique_lock lock(mutex_);
    // The time limit turns a thread that never arrives into a failure instead of a hang.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

// Stands in for the capture system. Each successful start appends a Stream, so stream(0) is the
// first start and stream(1) the restart. Tests then play the system's part by calling a stream's
// handlers themselves.
class ScriptedLayer : public server::CaptureLayer {
 public:
  struct Stream : server::CaptureStream {
    std::mutex mutex;
    std::vector<CaptureConfiguration> updates;
    bool stopped = false;
    server::CaptureHandlers handlers;
    boost::asio::awaitable<void> update(CaptureConfiguration configuration) override {
      std::lock_guard lock(mutex);
      // A stopped stream refuses updates, which lets a test provoke a failing configure() by
      // stopping the stream behind the capturer's back.
      if (stopped) throw std::runtime_error("stream stopped");
      updates.push_back(configuration);
      co_return;
    }
    boost::asio::awaitable<void> stop() override {
      std::lock_guard lock(mutex);
      stopped = true;
      co_return;
    }
    bool isStopped() {
      std::lock_guard lock(mutex);
      return stopped;
    }
    std::vector<CaptureConfiguration> updated() {
      std::lock_guard lock(mutex);
      return updates;
    }
  };

  boost::asio::awaitable<Started> startStream(Configure configure, server::CaptureHandlers handlers) override {
    // The order of the steps here is what the tests rely on: pass the first gate, read the
    // display, publish the stream, call configure, pass the second gate, record the configuration.
    // A start held at the first gate has no stream yet; one held at the second has a stream and
    // has already read its options.
    auto work = [this, configure = std::move(configure), handlers = std::move(handlers)]() mutable {
      beforeReading.pass();
      server::CapturedDisplay display;
      {
        std::lock_guard lock(mutex);
        // The local variable hides the member, hence this->.
        display = this->display;
        // Thrown before a stream exists, so a failed start adds nothing to the list.
        if (fail) throw *fail;
      }
      auto stream = std::make_shared<Stream>();
      stream->handlers = std::move(handlers);
      // The stream watches display changes from here on.
      {
        std::lock_guard lock(mutex);
        // Published before the start is answered, so a test can report a display change while
        // start() is still waiting.
        streams.push_back(stream);
      }
      Started started{stream, display, configure(display)};
      afterReading.pass();
      {
        std::lock_guard lock(mutex);
        // Recorded later than the stream is published, so two streams do not yet mean two
        // configurations; tests that read the second wait for it separately.
        configurations.push_back(started.configuration);
      }
      return started;
    };
    // The layer's work runs on a thread of its own, as the X11 layer's does.
    auto future = std::async(std::launch::async, std::move(work));
    auto [waiter, resolver] = platform::makeOneShot<Started>();
    // Waiting for the future blocks, and so does destroying one made by std::async. Both happen on
    // this thread, leaving the coroutine free to suspend.
    std::thread answering([future = std::move(future), resolver = std::move(resolver)]() mutable {
      try {
        resolver.resolve(future.get());
      } catch (...) {
        // Hands the scripted failure to the awaiting coroutine; an exception leaving a thread
        // would end the process.
        resolver.fail(std::current_exception());
      }
    });
    {
      // The lock is confined to this block because the coroutine suspends next, and the work needs
      // the same mutex to finish.
      std::lock_guard lock(mutex);
      answering_.push_back(std::move(answering));
    }
    co_return co_await waiter.wait();
  }

  boost::asio::awaitable<WakeHold> keepDisplayAwake() override {
    auto hold = std::make_shared<int>(1);
    std::lock_guard lock(mutex);
    // Only a weak reference is kept, so the test can see when the last owner lets go without
    // prolonging the hold itself.
    wakeHold = hold;
    co_return hold;
  }
  boost::asio::awaitable<void> release(WakeHold hold) override {
    hold.reset();
    co_return;
  }

  // The threads that hand each start's answer back end before the test's pool does: one
  // still running would let go of the pool's strand after the pool had gone.
  void finishAnswering() {
    // A test that left early may have a gate closed, and the joins below would then never return.
    beforeReading.open();
    afterReading.open();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      // The threads are taken out under the lock but joined without it, since the work they wait
      // for locks the same mutex.
      threads.swap(answering_);
    }
    for (auto& thread : threads) thread.join();
  }

  std::shared_ptr<Stream> stream(std::size_t index) {
    std::lock_guard lock(mutex);
    return index < streams.size() ? streams[index] : nullptr;
  }
  std::size_t streamCount() {
    std::lock_guard lock(mutex);
    return streams.size();
  }
  // Gives up after about 5 seconds, 1000 tries of 5 ms, and returns false for the caller to assert
  // on.
  bool waitForStreams(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (streamCount() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<CaptureConfiguration> configured() {
    std::lock_guard lock(mutex);
    return configurations;
  }

  Gate beforeReading;
  Gate afterReading;
  // Needed when display or fail is changed after a start, because the layer's threads read both.
  std::mutex mutex;
  // The origin is not zero, so a test can tell real bounds from empty ones.
  server::CapturedDisplay display{{100, 50, 1920, 1080}, {1920, 1080}};
  // While set, every start throws a copy of it.
  std::optional<std::runtime_error> fail;
  std::vector<std::shared_ptr<Stream>> streams;
  std::vector<CaptureConfiguration> configurations;
  std::weak_ptr<void> wakeHold;

 private:
  std::vector<std::thread> answering_;
};

class DisplayCapturerTest : public ::testing::Test {
 protected:
  DisplayCapturerTest() : layer(std::make_shared<ScriptedLayer>()), capturer(DisplayCapturer::make(layer, pool.context())) {}
  ~DisplayCapturerTest() override { layer->finishAnswering(); }

  // Starts the capturer with handlers that record what arrives. They lock the fixture's mutex
  // because they may be called from the test's thread or from the capturer's.
  PixelSize start() {
    auto onFrame = [this](platform::video::Picture picture) {
      std::lock_guard lock(mutex);
      pictures.push_back(std::move(picture));
    };
    auto onFailure = [this](std::exception_ptr error) {
      std::lock_guard lock(mutex);
      failures.push_back(std::move(error));
    };
    return run(capturer->start(std::move(onFrame), std::move(onFailure)));
  }
  // Blocks the test until the coroutine has ended on the strand, then returns its result or throws
  // its error.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return testing_support::runAwaitable(strand, std::move(work));
  }
  std::size_t failureCount() {
    std::lock_guard lock(mutex);
    return failures.size();
  }
  // Restarts run in the background with no completion to wait for, so their effects are polled for
  // about 5 seconds. No lock is held here, as conditions such as failureCount() take it
  // themselves.
  bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Declared ahead of the strand, the layer and the capturer, so it exists when they are made from
  // it and is destroyed after them.
  platform::IoPool pool{3};
  // For a capturer whose own tasks wait until the test runs them.
  platform::IoContext held;
  platform::Strand strand{pool.makeStrand()};
  std::shared_ptr<ScriptedLayer> layer;
  std::shared_ptr<DisplayCapturer> capturer;
  std::mutex mutex;
  std::vector<platform::video::Picture> pictures;
  std::vector<std::exception_ptr> failures;
};

// Differs from the default in both width, 1280 instead of 1920, and rate, so its effect is easy to
// recognise.
const VideoStreamOptions kHd(Resolution::hd, VideoStreamOptions::FrameRate::fps30);

TEST_F(DisplayCapturerTest, StartsWithTheDisplaysSizeAndBoundsAndStopsEverything) {
  EXPECT_EQ(capturer->displayBounds().width, 0);
  EXPECT_EQ(start(), (PixelSize{1920, 1080}));
  EXPECT_EQ(capturer->displayBounds().x, 100);
  EXPECT_EQ(capturer->displayBounds().width, 1920);
  EXPECT_FALSE(layer->wakeHold.expired());

  auto picture = std::make_shared<const platform::video::Nv12Picture>(2, 2);
  layer->stream(0)->handlers.onPicture(picture);
  run(capturer->stop());
  EXPECT_TRUE(layer->stream(0)->isStopped());
  EXPECT_TRUE(layer->wakeHold.expired());
  // A late picture finds no receiver.
  layer->stream(0)->handlers.onPicture(picture);
  std::lock_guard lock(mutex);
  // Only the picture sent before stop() was delivered.
  EXPECT_EQ(pictures.size(), 1u);
}

TEST_F(DisplayCapturerTest, StartFailsWithoutADisplay) {
  layer->fail.emplace("no display");
  EXPECT_THROW(start(), std::runtime_error);
  // Stopping after a failed start must still complete.
  run(capturer->stop());
}

TEST_F(DisplayCapturerTest, ConfigureAppliesToTheRunningStreamAndIsDroppedWithoutOne) {
  run(capturer->configure(kHd));  // before start: no effect, not kept
  start();
  // Options kept from before the start would have given 1280 here.
  EXPECT_EQ(layer->configured().at(0).width, 1920);
  run(capturer->configure(kHd));
  ASSERT_EQ(layer->stream(0)->updated().size(), 1u);
  EXPECT_EQ(layer->stream(0)->updated()[0].width, 1280);
  EXPECT_EQ(layer->stream(0)->updated()[0].minimumFrameInterval, 1.0 / 30);
  run(capturer->stop());
}

TEST_F(DisplayCapturerTest, AFailedConfigureKeepsTheOldOptions) {
  start();
  run(layer->stream(0)->stop());  // the stream now refuses updates
  EXPECT_THROW(run(capturer->configure(kHd)), std::runtime_error);
  // A display change restarts with the options that were in force.
  layer->stream(0)->handlers.onDisplayChanged();
  ASSERT_TRUE(layer->waitForStreams(2));
  ASSERT_TRUE(waitFor([&] { return layer->configured().size() == 2; }));
  // The refused options would have made this 1280.
  EXPECT_EQ(layer->configured().at(1).width, 1920);
  run(capturer->stop());
}

TEST_F(DisplayCapturerTest, ADisplayChangeRestartsWithTheNewDisplay) {
  start();
  {
    std::lock_guard lock(layer->mutex);
    layer->display = {{0, 0, 1024, 768}, {1024, 768}};
  }
  layer->stream(0)->handlers.onDisplayChanged();
  ASSERT_TRUE(layer->waitForStreams(2));
  // New bounds show that the restart went through. The old stream is checked next without waiting,
  // so it has to be stopped before they appear.
  ASSERT_TRUE(waitFor([&] { return capturer->displayBounds().width == 1024; }));
  EXPECT_TRUE(layer->stream(0)->isStopped());
  EXPECT_FALSE(layer->stream(1)->isStopped());
  // The replaced stream's end is no failure, and its pictures no longer count.
  layer->stream(0)->handlers.onStopped(std::make_exception_ptr(std::runtime_error("old")));
  layer->stream(0)->handlers.onPicture(std::make_shared<const platform::video::Nv12Picture>(2, 2));
  EXPECT_EQ(failureCount(), 0u);
  // The new one's end is.
  layer->stream(1)->handlers.onStopped(std::make_exception_ptr(std::runtime_error("gone")));
  // Counted without waiting, so the failure must be reported before onStopped returns.
  EXPECT_EQ(failureCount(), 1u);
  run(capturer->stop());
  std::lock_guard lock(mutex);
  EXPECT_TRUE(pictures.empty());
}

TEST_F(DisplayCapturerTest, AStreamThatEndsBeforeTheRestartRunsIsNoFailure) {
  // The restart task waits on a context that nothing runs yet, as on a pool whose threads
  // are all busy.
  capturer = DisplayCapturer::make(layer, held);
  // This works although nothing runs the capturer's context, because start() itself runs on the
  // fixture's strand.
  start();
  layer->stream(0)->handlers.onDisplayChanged();
  // The screen shrank under the old stream's next grab.
  layer->stream(0)->handlers.onStopped(std::make_exception_ptr(std::runtime_error("grab refused")));
  EXPECT_EQ(failureCount(), 0u);

  struct Running {
    platform::IoContext& context;
    // Keeps run() from returning while the context is idle. It is declared before the thread so
    // that it is in place when run() begins.
    boost::asio::executor_work_guard<platform::IoContext::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    ~Running() {
      // The guard has to go first, or run() would not return and the join would wait for ever.
      work.reset();
      thread.join();
    }
  } running{held};
  ASSERT_TRUE(layer->waitForStreams(2));
  ASSERT_TRUE(waitFor([&] { return layer->configured().size() == 2; }));
  run(capturer->stop());
  EXPECT_TRUE(layer->stream(1)->isStopped());
  EXPECT_EQ(failureCount(), 0u);
}

TEST_F(DisplayCapturerTest, ARestartThatCannotStartReportsAFailure) {
  start();
  {
    std::lock_guard lock(layer->mutex);
    // Set after the first start, so only the restart fails.
    layer->fail.emplace("display gone");
  }
  layer->stream(0)->handlers.onDisplayChanged();
  ASSERT_TRUE(waitFor([&] { return failureCount() == 1; }));
  run(capturer->stop());
}

TEST_F(DisplayCapturerTest, ARestartRacingStopLeavesNoStreamRunning) {
  start();
  // Closed after the first start has gone through, so only the restart is held.
  layer->afterReading.close();
  layer->stream(0)->handlers.onDisplayChanged();
  layer->afterReading.waitUntilSomeoneWaits();
  // stop() arrives while the new stream starts; it must wait for it and see it stopped.
  auto stopping = boost::asio::co_spawn(strand, capturer->stop(), boost::asio::use_future);
  // A stop() that did not wait for the restart would be ready by now.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  layer->afterReading.open();
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(layer->streamCount(), 2u);
  EXPECT_TRUE(layer->stream(0)->isStopped());
  EXPECT_TRUE(layer->stream(1)->isStopped());
  EXPECT_EQ(failureCount(), 0u);
}

TEST_F(DisplayCapturerTest, ConfigureDuringARestartIsAppliedOnceItEnds) {
  // The two rows hold the restart on either side of the point where it reads its options.
  struct Case {
    const char* name;
    bool beforeReading;  // the options arrive before the restart reads them
  };
  for (const Case c : {Case{"before reading", true}, Case{"after reading", false}}) {
    SCOPED_TRACE(c.name);
    auto capturerHere = DisplayCapturer::make(layer, pool.context());
    // Both cases share one layer, so the lists are emptied to make stream(0) and configured[1]
    // count from this case.
    layer->streams.clear();
    layer->configurations.clear();
    run(capturerHere->start([](platform::video::Picture) {}, [](std::exception_ptr) {}));
    Gate& gate = c.beforeReading ? layer->beforeReading : layer->afterReading;
    gate.close();
    layer->stream(0)->handlers.onDisplayChanged();
    gate.waitUntilSomeoneWaits();
    // This must return while the restart is still held, since the gate is opened only afterwards.
    run(capturerHere->configure(kHd));
    gate.open();
    // In the first case the second stream is not created until the gate opens.
    ASSERT_TRUE(layer->waitForStreams(2));
    auto restarted = layer->stream(1);
    // The options may arrive by either route. Held before reading, the restart starts at 1280.
    // Held after it, the restart has already chosen 1920 and needs an update to 1280.
    ASSERT_TRUE(waitFor([&] {
      const auto configured = layer->configured();
      const auto updates = restarted->updated();
      return (configured.size() == 2 && configured[1].width == 1280) || (!updates.empty() && updates.back().width == 1280);
    }));
    if (c.beforeReading) {
      // The stream already started with the new options, so a further update would be redundant.
      EXPECT_TRUE(restarted->updated().empty());
    }
    run(capturerHere->stop());
  }
}

TEST_F(DisplayCapturerTest, ADisplayChangeWhileStartingIsNotMissed) {
  layer->afterReading.close();
  // Spawned rather than run, because start() cannot finish until this thread opens the gate.
  auto starting = boost::asio::co_spawn(strand, capturer->start([](platform::video::Picture) {}, [](std::exception_ptr) {}),
                                        boost::asio::use_future);
  layer->afterReading.waitUntilSomeoneWaits();
  // The display changes after the stream read it, before start() returned.
  layer->stream(0)->handlers.onDisplayChanged();
  layer->afterReading.open();
  ASSERT_EQ(starting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Rethrows the error if the start failed.
  starting.get();
  // The change reported during the start must lead to a second stream, and the first, made for the
  // old display, is then stopped.
  ASSERT_TRUE(layer->waitForStreams(2));
  EXPECT_TRUE(waitFor([&] { return layer->stream(0)->isStopped(); }));
  run(capturer->stop());
}

}  // namespace
