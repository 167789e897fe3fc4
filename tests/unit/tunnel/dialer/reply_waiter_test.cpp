/*
 * Exercises a wait for one reply that can end in a delivered message, a reported failure, an error
 * thrown by its start operation, or the passing of its deadline. The wait runs as a coroutine on
 * the pool and hands its result to a future, while the start operation, the test thread or extra
 * threads complete it. Deadlines follow a fake clock that moves only through advance(), whereas
 * the checks that notice them run in real time, so the tests mix clock steps with short real
 * waits.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/io_pool.h"
#include "support/async.h"
#include "tunnel/dialer/reply_waiter.h"
#include "tunnel/tunnel_error.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tunnel::ReplyWaiter;
using tunnel::TunnelError;
using tunnel::TunnelMessage;

TunnelMessage reply(const std::string& id) {
  TunnelMessage message;
  message.kind = TunnelMessage::Kind::answer;
  message.id = id;
  return message;
}

// Leaves the wait pending, so that the test itself decides how it ends.
asio::awaitable<void> startNothing(std::shared_ptr<ReplyWaiter>) { co_return; }

// The TunnelError the wait ended with; none when it gave a message.
std::optional<TunnelError> errorOf(std::future<TunnelMessage>& result) {
  // get() empties the future, so a result can be examined only once. Exceptions other than
  // TunnelError pass through and fail the test.
  try {
    result.get();
  } catch (const TunnelError& error) {
    return error;
  }
  return std::nullopt;
}

class ReplyWaiterTest : public ::testing::Test {
 protected:
  void TearDown() override { pool_.stop(); }

  // The closure shares ownership of the time value, so a waiter that still holds its clock can
  // read it after the fixture is gone.
  platform::Clock clock() const {
    return [now = now_] { return now->load(); };
  }
  // Load and store are separate steps, so only one thread may advance the clock.
  void advance(double seconds) const { now_->store(now_->load() + seconds); }

  // The wait of `waiter`, run on the pool; the test thread completes it.
  std::future<TunnelMessage> spawnWait(const std::shared_ptr<ReplyWaiter>& waiter, double timeout,
                                       ReplyWaiter::Start start = startNothing) {
    return asio::co_spawn(pool_.context(), waiter->wait(std::move(start), timeout), asio::use_future);
  }
  static bool waitUntil(const std::function<bool()>& condition) {
    // Gives up after about 5 s of real time: 500 sleeps of 10 ms.
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
  }

  platform::IoPool pool_{3};
  std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(1'765'000'000.0);
};

TEST_F(ReplyWaiterTest, TheFirstCompletionWins) {
  auto waiter = ReplyWaiter::make(clock());
  // Completes the wait from within its own start operation, so a reply that comes before the start
  // has finished must be kept.
  ReplyWaiter::Start deliverTwice = [](std::shared_ptr<ReplyWaiter> self) -> asio::awaitable<void> {
    self->deliver(reply("first"));
    self->deliver(reply("second"));
    self->fail(TunnelError::closed());
    co_return;
  };
  auto result = spawnWait(waiter, 5, deliverTwice);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().id, "first");
  // Completions after the wait find nothing to resume.
  waiter->deliver(reply("late"));
  waiter->fail(TunnelError::closed());
}

TEST_F(ReplyWaiterTest, CompletersRacingFromThreadsResumeTheCallerOnce) {
  for (int round = 0; round < 50; ++round) {
    auto waiter = ReplyWaiter::make(clock());
    auto result = spawnWait(waiter, 5);
    // The deadline is infinite until the wait begins and then 1,765,000,005, so a value under 2e9
    // shows that the wait is under way before the threads race.
    ASSERT_TRUE(waitUntil([&] { return waiter->deadline() < 2e9; }));
    std::vector<std::thread> completers;
    for (int i = 0; i < 5; ++i) {
      completers.emplace_back([&, i] {
        // Even numbers deliver and odd ones fail, so the parity of the winning number tells
        // whether the result fits the completion it came from.
        if (i % 2 == 0) waiter->deliver(reply(std::to_string(i)));
        else waiter->fail(TunnelError::signaling(std::to_string(i)));
      });
    }
    for (auto& thread : completers) thread.join();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    try {
      const int winner = std::stoi(result.get().id);
      EXPECT_EQ(winner % 2, 0);
    } catch (const TunnelError& error) {
      EXPECT_EQ(std::stoi(error.text()) % 2, 1);
    }
  }
}

TEST_F(ReplyWaiterTest, TheStartOperationsErrorEndsTheWaitUnchanged) {
  auto waiter = ReplyWaiter::make(clock());
  ReplyWaiter::Start offline = [](std::shared_ptr<ReplyWaiter>) -> asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // error arises when the operation is awaited and not in the plain call.
    throw TunnelError::peerOffline();
    co_return;
  };
  auto result = spawnWait(waiter, 5, offline);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(errorOf(result), TunnelError::peerOffline());
}

TEST_F(ReplyWaiterTest, ATimeOutOfZeroOrLessExpiresAtTheFirstCheck) {
  for (const double timeout : {0.0, -3.0}) {
    auto waiter = ReplyWaiter::make(clock());
    const auto started = std::chrono::steady_clock::now();
    auto result = spawnWait(waiter, timeout);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    // The fake clock stands still, so the expiry comes from the timeout value alone and has to be
    // noticed early in real time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_EQ(errorOf(result), TunnelError::timedOut());
  }
}

TEST_F(ReplyWaiterTest, TheDeadlineOnlyMovesLater) {
  auto waiter = ReplyWaiter::make(clock());
  EXPECT_EQ(waiter->deadline(), std::numeric_limits<double>::infinity());
  const double start = now_->load();
  auto result = spawnWait(waiter, 10);
  ASSERT_TRUE(waitUntil([&] { return waiter->deadline() == start + 10; }));

  waiter->extend(5);  // fewer seconds than remain
  EXPECT_EQ(waiter->deadline(), start + 10);
  // Four seconds gone plus eight more gives start + 12; adding to the old deadline would give
  // start + 18.
  advance(4);
  waiter->extend(8);  // counted from now, not added to the old deadline
  EXPECT_EQ(waiter->deadline(), start + 12);

  // The expiry loop keeps to the moved deadline and notices its passing within a poll.
  advance(7.5);
  // The clock stands at start + 11.5, half a second short of the moved deadline; the next step
  // takes it to 12.5.
  EXPECT_EQ(result.wait_for(700ms), std::future_status::timeout);
  advance(1);
  ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(errorOf(result), TunnelError::timedOut());
}

TEST_F(ReplyWaiterTest, CancellingTheCallerDoesNotEndTheWait) {
  auto waiter = ReplyWaiter::make(clock());
  // The signal and the caller share a strand, as a cancellation signal is not thread-safe.
  const auto strand = pool_.makeStrand();
  asio::cancellation_signal cancel;
  auto result = asio::co_spawn(strand, waiter->wait(startNothing, 5),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(waitUntil([&] { return waiter->deadline() < 2e9; }));
  // The closure refers to the local signal, so the test must outlast it; the pause below gives it
  // time to run.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::all); });
  std::this_thread::sleep_for(100ms);
  // Still pending: the cancellation neither ends the wait nor keeps a later reply from reaching
  // the caller.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  waiter->deliver(reply("after the cancellation"));
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().id, "after the cancellation");
}

}  // namespace
