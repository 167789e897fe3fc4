#pragma once

// How the dialer reads the Mac's replies. A reply counts only when the Mac's own keys sign
// it, the server names the Mac as its sender, it is addressed to this device and its time
// is within 300 s of this device's clock; whatever else the server forwards is dropped.
// An offer's reply is then judged: an answer leads to dialing, everything else ends the
// call with the error the controller shows.

#include <optional>
#include <string>

#include "tunnel/peer_keys.h"
#include "tunnel/signaling/signed_body.h"
#include "tunnel/signaling/tunnel_message.h"

namespace tunnel {

inline constexpr double kReplyFreshness = 300;

// The message in `body` when it passes those checks; `now` is seconds since 1970.
std::optional<TunnelMessage> authenticatedReply(const std::string& envelopeFrom, const SignedBody& body,
                                                const std::string& macID, const PeerKeys& macKeys,
                                                const std::string& ownID, double now);

// Returns for an answer that may be dialed; throws the TunnelError of every other reply to
// the offer `offerID` that asked for `service`.
void judgeOfferReply(const TunnelMessage& reply, const std::string& offerID, const std::optional<std::string>& service);

}  // namespace tunnel
