#pragma once

// What both dialer operations make the same way from the caller's options: the signaling
// client of one call and the wall clock its messages and deadlines read.

#include <memory>

#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/signaling/signaling_client.h"

namespace tunnel::TunnelDialer {

inline platform::IoContext& contextOf(const Options& options) {
  return options.context ? *options.context : platform::IoPool::shared().context();
}

inline platform::Clock wallClockOf(const Options& options) {
  return options.wallClock ? options.wallClock : platform::Clock(platform::wallTime);
}

inline std::shared_ptr<SignalingClient> makeClient(const platform::Url& url, const DeviceIdentity& identity,
                                                   const Options& options) {
  return SignalingClient::make(url, identity, SignalingClient::Options{contextOf(options).get_executor(),
                                                                       options.webSocket});
}

}  // namespace tunnel::TunnelDialer
