#pragma once

// Runs a coroutine to its end from a test's own thread, on an executor that other threads
// drive (an IoPool), and hands back its result or rethrows its error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <stdexcept>

namespace testing_support {

// Asio's futures need a default value of T; other results travel as an optional.
template <typename T>
boost::asio::awaitable<std::optional<T>> asOptional(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

template <typename T, typename Executor>
T runAwaitable(const Executor& executor, boost::asio::awaitable<T> work,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if constexpr (!std::is_void_v<T> && !std::is_default_constructible_v<T>) {
    return std::move(*runAwaitable(executor, asOptional(std::move(work)), limit));
  } else {
    auto future = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return future.get();
  }
}

}  // namespace testing_support
