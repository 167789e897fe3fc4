#include "tunnel/dialer/dialer_replies.h"

#include <cmath>

#include "tunnel/signaling/tunnel_service.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {

std::optional<TunnelMessage> authenticatedReply(const std::string& envelopeFrom, const SignedBody& body,
                                                const std::string& macID, const PeerKeys& macKeys,
                                                const std::string& ownID, double now) {
  if (envelopeFrom != macID) return std::nullopt;
  auto message = TunnelMessage::verified(body, macKeys);
  if (!message) return std::nullopt;
  if (message->from != envelopeFrom || message->to != ownID) return std::nullopt;
  // Written so that a time that is not a number fails.
  if (!(std::abs(message->time - now) < kReplyFreshness)) return std::nullopt;
  return message;
}

void judgeOfferReply(const TunnelMessage& reply, const std::string& offerID, const std::optional<std::string>& service) {
  using Kind = TunnelMessage::Kind;
  if (reply.id != offerID) throw TunnelError::signaling("unexpected reply");
  if (reply.kind == Kind::answer) {
    // A Mac that does not know the capture service answers with the bridged one; dialing it
    // would hand the controller a VNC server it did not ask for.
    if (service == TunnelService::capture && reply.service != TunnelService::capture) {
      throw TunnelError::serviceUnavailable(std::string(TunnelService::Unavailable::helperOutdated));
    }
    return;
  }
  if (reply.kind == Kind::refused && reply.reason) {
    const std::string& reason = *reply.reason;
    if (reason == "declined") throw TunnelError::declined();
    if (reason.starts_with("needs-")) throw TunnelError::serviceUnavailable(reason);
  }
  throw TunnelError::signaling(reply.reason.value_or("refused"));
}

}  // namespace tunnel
