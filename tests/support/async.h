#pragma once

// Runs a coroutine to its end from a test's own thread, on an executor that other threads
// drive (an IoPool), and hands back its result or rethrows its error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace testing_support {

template <typename T, typename Executor>
T runAwaitable(const Executor& executor, boost::asio::awaitable<T> work,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto future = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return future.get();
}

}  // namespace testing_support
