/*
 * Checks how a yes-or-no question with a time limit is settled: by its answer if that comes in
 * time, by no if the limit passes or the question throws. The tests hand a coroutine to decide(),
 * which runs it on the fixture's strand and blocks until the result is there, and measure the time
 * taken to show what ended the wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/io_pool.h"
#include "support/async.h"
#include "support/child_process.h"
#include "tunnel/host/timed_decision.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An answer that comes after `delay` seconds and is counted when it does.
tunnel::Decision answerAfter(double delay, bool value, std::shared_ptr<std::atomic<int>> answered) {
  // The captures live in the lambda object, not in the coroutine frame, so the Decision has to
  // stay alive until its coroutine has finished, even after the limit has already given the
  // result.
  return [delay, value, answered]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay)));
    co_await timer.async_wait(asio::use_awaitable);
    ++*answered;
    co_return value;
  };
}

class TimedDecisionTest : public ::testing::Test {
 protected:
  bool decide(double seconds, tunnel::Decision body) {
    return testing_support::runAwaitable(strand_, tunnel::decideWithin(seconds, std::move(body)));
  }
  platform::IoPool pool_{3};
  platform::Strand strand_ = pool_.makeStrand();
};

TEST_F(TimedDecisionTest, AnAnswerBeforeTheLimitDecides) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (const bool value : {true, false}) {
    const auto start = Clock::now();
    EXPECT_EQ(decide(0.6, answerAfter(0.1, value, answered)), value);
    EXPECT_LT(secondsSince(start), 0.5);
  }
}

TEST_F(TimedDecisionTest, TheLimitDecidesNoAndALateAnswerChangesNothing) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  EXPECT_FALSE(decide(0.2, answerAfter(0.6, true, answered)));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.2);
  // Below the 0.6 s delay, so the result cannot have waited for the answer.
  EXPECT_LT(elapsed, 0.5);
  // The question is not cancelled: its answer still comes, and is ignored.
  EXPECT_EQ(answered->load(), 0);
  EXPECT_TRUE(testing_support::waitUntil([&] { return answered->load() == 1; }, std::chrono::seconds(2)));
}

TEST_F(TimedDecisionTest, AFailingQuestionIsANoAtOnce) {
  const auto start = Clock::now();
  EXPECT_FALSE(decide(5, []() -> asio::awaitable<bool> {
    throw std::runtime_error("no window");
    // Never reached, but it makes the lambda a coroutine: the exception then comes out of the
    // awaited question and not out of the call that creates it.
    co_return true;
  }));
  EXPECT_LT(secondsSince(start), 1.0);
}

}  // namespace
