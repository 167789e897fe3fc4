#pragma once

// The records of the dialing side: one Dial per connection attempt, one Round per
// handshake initiation still waiting for its reply. Touched only on the endpoint's strand.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/one_shot.h"
#include "tunnel/noise_ik.h"
#include "tunnel/path.h"
#include "tunnel/peer_keys.h"
#include "tunnel/socket_address.h"

namespace tunnel {

class TunnelConnection;

struct TunnelDial {
  std::string id;
  PeerKeys responder;
  std::vector<SocketAddress> direct;
  std::optional<Path> relay;  // always a relay path
  double start = 0;
  platform::OneShotResolver<std::shared_ptr<TunnelConnection>> continuation;
  std::optional<boost::asio::steady_timer> timer;
  std::chrono::steady_clock::time_point gridStart;  // the round timer fires on a 0.5 s grid from here
  std::uint64_t roundsSent = 0;
  std::vector<std::uint32_t> rounds;  // oldest first, at most kMaximumRounds
  std::vector<SocketAddress> publicTargets;
  bool sparesOpened = false;
  std::vector<int> spares;
  std::map<int, SocketAddress> openSpares;
};

struct TunnelRound {
  std::string dial;
  NoiseIK::Initiator initiator;
};

}  // namespace tunnel
