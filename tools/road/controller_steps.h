#pragma once

// Steps that the controller's commands share: running a coroutine to its end from the
// main thread, connecting to look at the screen, and waiting for a connection's session to
// go after an orderly close.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/io_pool.h"
#include "platform/url.h"
#include "road/console.h"
#include "tunnel/device_identity.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/tunnel_connection.h"

namespace road {

template <typename T>
T run(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(platform::IoPool::shared().context(), std::move(work), boost::asio::use_future).get();
}

// Connects to the computer for `service`, saying when its user is asked and over which route
// the connection came.
inline std::shared_ptr<tunnel::TunnelConnection> connectForScreen(const tunnel::PairedDevice& mac, platform::Url url,
                                                                  tunnel::DeviceIdentity identity, std::string service,
                                                                  double approvalTimeout) {
  tunnel::TunnelDialer::ConnectRequest request{.to = mac,
                                               .signalingURL = std::move(url),
                                               .identity = std::move(identity),
                                               .service = std::move(service),
                                               .approvalTimeout = approvalTimeout,
                                               .timeout = 10,
                                               .onWaiting = [] { say("The computer is asking whether to accept"); },
                                               .onAccepted = [] {},
                                               .log = say};
  auto connection = run(tunnel::TunnelDialer::connect(std::move(request)));
  say("Connected over " + connection->initialRoute());
  return connection;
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
