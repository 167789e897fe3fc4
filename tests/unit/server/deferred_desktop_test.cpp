#include "server/deferred_desktop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "platform/io_pool.h"

namespace {

using namespace std::chrono_literals;

// A desktop whose end waits, as a real one waits for an X server, until the test lets it go.
class StuckDesktop : public server::InputSink, public server::DesktopWatcher {
 public:
  StuckDesktop(std::shared_future<void> letGo, std::shared_ptr<std::promise<void>> ended)
      : letGo_(std::move(letGo)), ended_(std::move(ended)) {}
  ~StuckDesktop() override {
    letGo_.wait();
    ended_->set_value();
  }

  void pointer(rfb::VectorF, std::uint8_t) override {}
  void scroll(rfb::VectorF, rfb::VectorF, rfb::RFBScrollPhase) override {}
  void key(std::uint32_t, bool) override {}
  void setClipboard(std::string) override {}
  void start(OnCursor, OnPointer, OnClipboard) override {}
  void stop() override {}

 private:
  std::shared_future<void> letGo_;
  std::shared_ptr<std::promise<void>> ended_;
};

// The pool's one thread is free: a task posted to it runs.
bool poolAnswers(platform::IoPool& pool) {
  std::promise<void> ran;
  boost::asio::post(pool.context(), [&ran] { ran.set_value(); });
  return ran.get_future().wait_for(5s) == std::future_status::ready;
}

// Whether the owner awaits the end or lets the desktop go with the destructor, an end that
// waits for ever holds no thread of the pool.
TEST(DeferredDesktop, ADesktopThatTakesForEverToEndHoldsNoThreadOfThePool) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "destroyed");
    platform::IoPool pool(1);
    std::promise<void> letGo;
    auto ended = std::make_shared<std::promise<void>>();
    auto deferred = std::make_shared<server::DeferredDesktop>();
    deferred->set(std::make_shared<StuckDesktop>(letGo.get_future().share(), ended));

    std::future<void> closing;
    if (closed) {
      closing = boost::asio::co_spawn(pool.context(), deferred->close(), boost::asio::use_future);
    } else {
      boost::asio::post(pool.context(), [deferred = std::exchange(deferred, nullptr)]() mutable { deferred.reset(); });
    }
    EXPECT_TRUE(poolAnswers(pool));
    if (closed) {
      EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "closed before the desktop ended";
    }

    letGo.set_value();
    EXPECT_EQ(ended->get_future().wait_for(5s), std::future_status::ready);
    if (closed) {
      EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
      // Nothing is left to reach.
      deferred->key(0x61, true);
      deferred->stop();
    }
  }
}

}  // namespace
