#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sched.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/io_pool.h"
#include "platform/once.h"
#include "platform/one_shot.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using platform::makeOneShot;

TEST(OneShot, FirstResolveWins) {
  platform::IoPool pool(2);
  auto [waiter, resolver] = makeOneShot<int>();
  EXPECT_TRUE(resolver.resolve(1));
  EXPECT_FALSE(resolver.resolve(2));
  EXPECT_FALSE(resolver.fail(std::runtime_error("late")));
  auto strand = pool.makeStrand();
  EXPECT_EQ(testing_support::runAwaitable(strand, waiter.wait()), 1);
}

TEST(OneShot, FailureReachesTheWaiter) {
  platform::IoPool pool(2);
  auto [waiter, resolver] = makeOneShot<void>();
  auto strand = pool.makeStrand();
  std::thread([r = resolver] { r.fail(std::runtime_error("boom")); }).join();
  EXPECT_THROW(testing_support::runAwaitable(strand, waiter.wait()), std::runtime_error);
}

TEST(OneShot, AbandonedResolverFailsTheWaiter) {
  platform::IoPool pool(2);
  auto [waiter, resolver] = makeOneShot<int>(std::make_exception_ptr(std::out_of_range("abandoned")));
  auto strand = pool.makeStrand();
  auto future = asio::co_spawn(strand, waiter.wait(), asio::use_future);
  { auto gone = std::move(resolver); }
  EXPECT_THROW(future.get(), std::out_of_range);
}

// The waiter must never run inside the resolver: a resolver on the waiter's own strand
// finishes its work before the waiter continues.
TEST(OneShot, NeverResumesInline) {
  platform::IoPool pool(1);
  auto strand = pool.makeStrand();
  std::atomic<int> order{0};
  int waiterSaw = -1;
  auto work = [&]() -> asio::awaitable<void> {
    auto [waiter, resolver] = makeOneShot<int>();
    asio::post(strand, [&order, r = resolver] {
      r.resolve(7);
      order = 1;  // still inside the resolver
    });
    const int value = co_await waiter.wait();
    EXPECT_EQ(value, 7);
    waiterSaw = order.load();
  };
  testing_support::runAwaitable(strand, work());
  EXPECT_EQ(waiterSaw, 1);
}

TEST(OneShot, CallOnHopsAndReturns) {
  platform::IoPool pool(2);
  auto strand = pool.makeStrand();
  auto callerStrand = pool.makeStrand();
  auto work = [&]() -> asio::awaitable<bool> {
    const bool ranOnStrand = co_await platform::callOn<bool>(
        strand, [&](const platform::OneShotResolver<bool>& r) { r.resolve(strand.running_in_this_thread()); });
    co_return ranOnStrand && callerStrand.running_in_this_thread();
  };
  EXPECT_TRUE(testing_support::runAwaitable(callerStrand, work()));
}

TEST(OneShot, RacingResolversFromManyThreads) {
  platform::IoPool pool(4);
  for (int round = 0; round < 200; ++round) {
    auto [waiter, resolver] = makeOneShot<int>();
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&winners, r = resolver, i] {
        if (r.resolve(i)) ++winners;
      });
    }
    { auto gone = std::move(resolver); }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    const int value = testing_support::runAwaitable(pool.makeStrand(), waiter.wait());
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 4);
  }
}

// A value whose leftover, moved-from copy holds the resolving thread the first time one of
// those dies there, which happens after the answer is posted and before resolve() returns.
class HeldOnResolverThread {
 public:
  struct Gate {
    std::thread::id resolver;
    std::atomic<bool> used{false};
    std::promise<void> reached;
    std::promise<void> release;
  };

  explicit HeldOnResolverThread(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  HeldOnResolverThread(HeldOnResolverThread&& other) noexcept : gate_(other.gate_), live_(other.live_) {
    other.live_ = false;
  }
  HeldOnResolverThread& operator=(HeldOnResolverThread&& other) noexcept {
    gate_ = other.gate_;
    live_ = std::exchange(other.live_, false);
    return *this;
  }
  ~HeldOnResolverThread() {
    if (live_ || std::this_thread::get_id() != gate_->resolver || gate_->used.exchange(true)) return;
    gate_->reached.set_value();
    gate_->release.get_future().wait();
  }

 private:
  std::shared_ptr<Gate> gate_;
  bool live_ = true;
};

// A detached resolver thread may outlive the waiter's context. Once it has posted its
// answer it must hold no work of that context: the context then runs out of work as soon
// as the waiter is done, and can be destroyed before the resolver's thread ends.
TEST(OneShot, TheResolverKeepsNoWorkOnceItHasPostedItsAnswer) {
  auto context = std::make_unique<asio::io_context>();
  auto gate = std::make_shared<HeldOnResolverThread::Gate>();
  auto [waiter, resolver] = makeOneShot<HeldOnResolverThread>();
  bool resumed = false;
  asio::co_spawn(
      *context,
      [&resumed, waiter = std::move(waiter)]() mutable -> asio::awaitable<void> {
        co_await waiter.wait();
        resumed = true;
      },
      asio::detached);
  context->poll();
  auto reached = gate->reached.get_future();
  std::thread answering([&gate, resolver = std::move(resolver)]() mutable {
    gate->resolver = std::this_thread::get_id();
    resolver.resolve(HeldOnResolverThread(gate));
  });
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  context->run_for(std::chrono::seconds(5));
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(context->stopped()) << "the resolver's thread still counts as work of the waiter's context";
  context.reset();
  gate->release.set_value();
  answering.join();
}

// The waiter on a strand, the context destroyed as soon as the waiter is done, the resolver
// a thread of its own that shares one processor with it, so that the waiter's thread often
// runs between the post and the end of resolve(): the resolver's thread must then hold no
// copy of the strand, whose last copy would reach into the destroyed context.
TEST(OneShot, AStrandsContextMayGoAsSoonAsItsWaiterIsDone) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Restored however the test ends, so that a failed round leaves the later cases their processors.
  struct Restore {
    cpu_set_t mask;
    ~Restore() { sched_setaffinity(0, sizeof mask, &mask); }
  } restore{before};
  for (int round = 0; round < 300; ++round) {
    auto context = std::make_unique<asio::io_context>();
    auto [waiter, resolver] = makeOneShot<int>();
    bool resumed = false;
    asio::co_spawn(
        asio::make_strand(*context),
        [&resumed, waiter = std::move(waiter)]() mutable -> asio::awaitable<void> {
          co_await waiter.wait();
          resumed = true;
        },
        asio::detached);
    context->poll();
    std::thread answering([resolver = std::move(resolver)] { resolver.resolve(1); });
    context->run_for(std::chrono::seconds(5));
    ASSERT_TRUE(resumed);
    context.reset();
    answering.join();
  }
}

TEST(Once, OnlyTheFirstClaimWins) {
  platform::Once once;
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { if (once.claim()) ++claims; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(claims.load(), 1);
  EXPECT_FALSE(once.claim());
}

}  // namespace
