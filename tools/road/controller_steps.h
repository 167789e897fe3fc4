#pragma once

// Steps that the controller's commands share: running a coroutine to its end from the
// main thread, and waiting for a connection's session to go after an orderly close.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>

#include "platform/io_pool.h"
#include "tunnel/tunnel_connection.h"

namespace road {

template <typename T>
T run(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(platform::IoPool::shared().context(), std::move(work), boost::asio::use_future).get();
}

// How long the end of stream may take to reach the Mac: the stream gives up long before.
inline constexpr auto kClosingLimit = std::chrono::seconds(60);

// Returns once the session has gone: the orderly close keeps it until the Mac has
// acknowledged the end of stream, at least 5 s.
inline boost::asio::awaitable<void> closed(std::shared_ptr<tunnel::TunnelConnection> connection) {
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = Clock::now() + kClosingLimit;
  while (Clock::now() < deadline) {
    const auto statistics = co_await connection->statistics();
    if (!statistics) break;
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace road
