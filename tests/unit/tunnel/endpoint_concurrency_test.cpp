// Eight connections used at once from threads of their own (each running its own
// executor): reads, writes, cancels and closes interleave with the endpoints' strands.
// Every operation must complete, with bytes or a tunnel error; the sanitizers watch.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "endpoint_fixture.h"

namespace tunnel::testing {
namespace {

using namespace std::chrono_literals;

struct Tally {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> foreignErrors{0};
};

// Runs `work` to its end and counts it; any error but a tunnel error is a fault.
template <typename Work>
boost::asio::awaitable<void> counted(Tally& tally, Work work) {
  ++tally.started;
  try {
    co_await work();
  } catch (const TunnelError&) {
  } catch (...) {
    ++tally.foreignErrors;
  }
  ++tally.finished;
}

boost::asio::awaitable<void> writes(std::shared_ptr<TunnelConnection> connection, unsigned seed) {
  std::mt19937 random(seed);
  for (int i = 0; i < 200; ++i) {
    co_await connection->write(platform::Bytes(1 + random() % 40000, static_cast<std::uint8_t>(i)));
  }
}

boost::asio::awaitable<void> reads(std::shared_ptr<TunnelConnection> connection) {
  for (;;) {
    const auto bytes = co_await connection->read(1 + 65536);
    if (bytes.empty()) co_return;
  }
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(EndpointConcurrencyTest, EightConnectionsFromForeignThreadsCompleteEveryOperation) {
  EndpointPair pair(4);
  std::vector<std::pair<std::shared_ptr<TunnelConnection>, std::shared_ptr<TunnelConnection>>> links;
  for (int i = 0; i < 8; ++i) links.push_back(pair.connectPair());
  Tally tally;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      boost::asio::io_context own;
      auto [dialed, answered] = links[i];
      auto writer = [dialed, i] { return writes(dialed, static_cast<unsigned>(i)); };
      auto backWriter = [answered, i] { return writes(answered, static_cast<unsigned>(100 + i)); };
      auto reader = [answered] { return reads(answered); };
      auto backReader = [dialed] { return reads(dialed); };
      boost::asio::co_spawn(own, counted(tally, writer), boost::asio::detached);
      boost::asio::co_spawn(own, counted(tally, backWriter), boost::asio::detached);
      boost::asio::co_spawn(own, counted(tally, reader), boost::asio::detached);
      boost::asio::co_spawn(own, counted(tally, backReader), boost::asio::detached);
      // Each link ends its own way, some while data is still moving.
      auto ending = [dialed, answered, i]() -> boost::asio::awaitable<void> {
        co_await pause(std::chrono::milliseconds(50 * i));
        if (i % 4 == 0) {
          dialed->cancel();
        } else if (i % 4 == 1) {
          answered->cancel();
        } else if (i % 4 == 2) {
          dialed->close();
          answered->close();
        } else {
          const auto statistics = co_await dialed->statistics();
          (void)statistics;
          dialed->close();
          co_await pause(100ms);
          answered->cancel();
        }
      };
      boost::asio::co_spawn(own, counted(tally, ending), boost::asio::detached);
      own.run();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tally.started.load(), 40);
  EXPECT_EQ(tally.finished.load(), 40);
  EXPECT_EQ(tally.foreignErrors.load(), 0);
}

}  // namespace
}  // namespace tunnel::testing
