#pragma once

// The controller side of the tunnel system: pairing with a Mac from its invitation, and
// opening a tunnel connection to a Mac paired before. Both talk to the Mac only through
// end-to-end signed messages that the signaling server forwards, and trust a reply only
// when the Mac's own keys sign it.
//
// Each call makes its own signaling client, reply wait and (when connecting) endpoint, and
// shares nothing with other calls. The server keeps one login per device, though: two
// calls at once with one identity each log in under the same device ID, and the later
// login replaces the earlier one, whose call then fails with "Signaling: disconnected".
// Run one call per identity at a time.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "platform/url.h"
#include "platform/websocket.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/paired_device.h"
#include "tunnel/signaling/pairing_invitation.h"

namespace tunnel {

class TunnelConnection;

namespace TunnelDialer {

// How long the Mac has for its first reply to an offer; each "waiting" it sends gives it
// the caller's approval time-out again.
inline constexpr double kFirstReplyTimeout = 8.0;
inline constexpr double kReflexiveTimeout = 2.0;

// What the caller does not choose; tests and tools set these.
struct Options {
  // Runs the signaling client and the endpoint; the shared pool's when absent.
  platform::IoContext* context = nullptr;
  // Seconds since 1970, for message times and reply deadlines; the system's when empty.
  platform::Clock wallClock;
  platform::WebSocketClientOptions webSocket;
};

using Callback = std::function<void()>;
using Log = std::function<void(const std::string&)>;

// Sends the invitation's token with this controller's keys and `name` to the Mac and
// returns the Mac's record from its "paired" reply. One `timeout` (seconds) covers logging
// in, sending and the reply. Throws TunnelError::timedOut, peerOffline, signaling with
// "disconnected" or with the Mac's refusal ("invalid-invitation" for a used or expired
// invitation, "pairing-not-saved" when the Mac could not keep the pairing and the same
// invitation may be tried again), or the signaling client's own error unchanged.
boost::asio::awaitable<PairedDevice> pair(PairingInvitation invitation, DeviceIdentity identity, std::string name,
                                          double timeout, Options options = {});

// One connection attempt to a paired Mac.
struct ConnectRequest {
  PairedDevice to;
  platform::Url signalingURL;
  DeviceIdentity identity;
  // None: the Mac serves "screen-sharing".
  std::optional<std::string> service;
  // Offers a relay ticket besides the candidates.
  bool allowRelay = false;
  // Offers no candidates and dials through the relay alone.
  bool relayOnly = false;
  // Seconds the Mac's user has again each time the Mac says it is asking.
  double approvalTimeout = 60;
  // Seconds of dialing once the Mac has answered.
  double timeout = 10;
  // Runs on the signaling client's receive loop each time the Mac asks its user.
  Callback onWaiting;
  // Runs once, before dialing.
  Callback onAccepted;
  // Gets the diagnostics, and becomes the endpoint's log sink.
  Log log;
};

// Offers this controller's candidates and the relay ticket as the request says, waits for
// the Mac's answer through its approval, then dials it. The connection keeps the endpoint,
// which closes itself once idle. Throws TunnelError (declined, serviceUnavailable with the
// reason, peerOffline, timedOut, signaling) or the signaling client's and the endpoint's
// errors unchanged.
boost::asio::awaitable<std::shared_ptr<TunnelConnection>> connect(ConnectRequest request, Options options = {});

}  // namespace TunnelDialer

}  // namespace tunnel
