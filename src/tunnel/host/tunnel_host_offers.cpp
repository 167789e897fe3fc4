// Connection offers of paired controllers. One task per offer: the owner's service check,
// the "waiting" notice and the approval question, then the admission of the controller's
// key for 30 s, this side's candidates, punching towards the controller's, and the answer.

#include <boost/asio/use_awaitable.hpp>

#include "tunnel/candidate.h"
#include "tunnel/host/tunnel_host.h"
#include "tunnel/signaling/tunnel_service.h"
#include "tunnel/tunnel_endpoint.h"

namespace tunnel {

namespace asio = boost::asio;

asio::awaitable<void> TunnelHost::handleOffer(TunnelMessage offer, std::shared_ptr<SignalingClient> client) {
  // Removed since the intake let the offer through: nothing to answer.
  const auto device = pairedDevice(offer.from);
  if (!device) co_return;

  if (checkService_) {
    const auto refusal = co_await checkService_(offer.service);
    if (refusal) {
      auto refused = replyTo(offer, TunnelMessage::Kind::refused);
      refused.reason = *refusal;
      co_await deliver(client, std::move(refused));
      log("Refused " + device->name + ": " + *refusal);
      co_return;
    }
  }

  if (approve_) {
    log("Asking whether to accept " + device->name);
    co_await deliver(client, replyTo(offer, TunnelMessage::Kind::waiting));
    Decision question = [approve = approve_, asked = *device]() { return approve(asked); };
    const bool accepted = co_await decideWithin(approvalTimeout, std::move(question));
    if (!accepted) {
      auto refused = replyTo(offer, TunnelMessage::Kind::refused);
      refused.reason = "declined";
      co_await deliver(client, std::move(refused));
      log("Declined " + device->name);
      co_return;
    }
  }

  // Admitted before the candidates are gathered: the controller may dial as soon as it has
  // the answer, and the 30 s cover the reflexive query and the answer's way.
  admissions_->admit(device->keys.agreement, offer.service, kAdmissionPeriod);

  std::optional<UDPService> udp;
  {
    std::lock_guard lock(mutex_);
    udp = udp_;
  }
  auto candidates = endpoint_->hostCandidates();
  if (udp) {
    try {
      candidates.push_back(co_await endpoint_->reflexiveCandidate(udp->host, udp->port, kReflexiveTimeout));
    } catch (...) {
      // No reflexive candidate: the host candidates may still do.
    }
  }

  endpoint_->punch(offer.candidates.value_or(std::vector<Candidate>{}),
                   acceptsRelay_ ? offer.relay : std::optional<RelayTicket>{}, kPunchDuration,
                   device->keys.agreement);

  auto answer = replyTo(offer, TunnelMessage::Kind::answer);
  answer.candidates = candidates;
  // Every answer names its service: older controllers that sent none are told the default.
  answer.service = offer.service.value_or(std::string(TunnelService::screenSharing));
  log("Answering " + offer.from.substr(0, 6) + " with " + std::to_string(candidates.size()) + " candidates");
  co_await deliver(client, std::move(answer));
}

}  // namespace tunnel
