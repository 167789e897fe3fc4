#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "platform/uuid.h"
#include "tunnel/dialer/dialer_client.h"
#include "tunnel/dialer/dialer_replies.h"
#include "tunnel/dialer/reply_waiter.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace tunnel::TunnelDialer {
namespace {

namespace asio = boost::asio;

std::string describe(const std::vector<Candidate>& candidates) {
  std::string text;
  for (const auto& candidate : candidates) {
    if (!text.empty()) text += ", ";
    text += candidate.description();
  }
  return text;
}

// Closes what one call made when the call ends, the endpoint before the client. A dialed
// connection takes the endpoint over: it closes itself once idle.
struct CallResources {
  std::shared_ptr<SignalingClient> client;
  std::shared_ptr<TunnelEndpoint> endpoint;

  ~CallResources() {
    if (endpoint) endpoint->close();
    client->close();
  }
};

asio::awaitable<void> sendOffer(std::shared_ptr<ReplyWaiter> waiter, std::shared_ptr<SignalingClient> client,
                                TunnelMessage offer) {
  // An offer that went out after the caller gave up would have the Mac admit and punch for
  // nobody.
  if (!waiter->stillWaiting()) co_return;
  std::function<void()> onOffline = [waiter] { waiter->fail(TunnelError::peerOffline()); };
  co_await client->send(offer, std::move(onOffline));
}

// Only for the log: its result changes nothing and nobody waits for it.
asio::awaitable<void> checkNAT(std::shared_ptr<TunnelEndpoint> endpoint, UDPService udp, Log log) {
  const auto text = co_await endpoint->describeNAT(udp.host, udp.port);
  log("NAT check, 3 new ports: " + text);
}

}  // namespace

asio::awaitable<std::shared_ptr<TunnelConnection>> connect(ConnectRequest request, Options options) {
  const PairedDevice& to = request.to;
  const DeviceIdentity& identity = request.identity;
  const std::optional<std::string>& service = request.service;
  const double approvalTimeout = request.approvalTimeout;
  const Log& log = request.log;
  const auto wallClock = wallClockOf(options);
  CallResources call{makeClient(request.signalingURL, identity, options), nullptr};
  const auto waiter = ReplyWaiter::make(wallClock);
  const std::string offerID = platform::randomUUID();
  const std::string ownID = identity.deviceID();

  // Replies to an earlier offer of this device (one that timed out, say) come to this
  // client too; they are left alone rather than ending this attempt.
  SignalingClient::MessageHandler handler = [waiter, mac = to, ownID, offerID, approvalTimeout, onWaiting = request.onWaiting,
                                             wallClock](SignalingClient::Incoming incoming) {
    auto reply = authenticatedReply(incoming.from, incoming.body, mac.deviceID, mac.keys, ownID, wallClock());
    if (!reply || reply->id != offerID) return;
    if (reply->kind == TunnelMessage::Kind::waiting) {
      waiter->extend(approvalTimeout);
      if (onWaiting) onWaiting();
      return;
    }
    waiter->deliver(std::move(*reply));
  };
  SignalingClient::CloseHandler onClose = [waiter](std::exception_ptr) {
    waiter->fail(TunnelError::signaling("disconnected"));
  };
  const UDPService udp = co_await call.client->connect(std::move(handler), std::move(onClose));
  if (log) log("Signaling connected");

  // Dial only: the default authorisation refuses every incoming handshake.
  call.endpoint = TunnelEndpoint::create(identity, 0, false, {}, {}, contextOf(options));
  const auto& endpoint = call.endpoint;
  endpoint->setClosesWhenIdle(true);
  endpoint->setRelayOnly(request.relayOnly);
  endpoint->setLog(log);

  auto candidates = Candidate::host(endpoint->localPort(), false);
  try {
    candidates.push_back(co_await endpoint->reflexiveCandidate(udp.host, udp.port, kReflexiveTimeout));
  } catch (const std::exception&) {
    // Without a public address the host candidates still serve a local network.
  }
  if (log) asio::co_spawn(contextOf(options), checkNAT(endpoint, udp, log), asio::detached);

  std::optional<RelayTicket> ticket;
  if (request.allowRelay) {
    try {
      ticket = co_await call.client->requestRelay();
    } catch (const std::exception&) {
      // The direct paths may still work.
    }
  }
  if (log) log("Candidates: " + describe(candidates) + (ticket ? ", relay" : ""));

  TunnelMessage offer;
  offer.kind = TunnelMessage::Kind::offer;
  offer.from = ownID;
  offer.to = to.deviceID;
  offer.time = wallClock();
  offer.id = offerID;
  offer.candidates = request.relayOnly ? std::vector<Candidate>{} : candidates;
  offer.relay = ticket;
  offer.service = service;

  ReplyWaiter::Start start = [client = call.client, offer](std::shared_ptr<ReplyWaiter> w) {
    return sendOffer(std::move(w), client, offer);
  };
  const TunnelMessage reply = co_await waiter->wait(std::move(start), kFirstReplyTimeout);
  judgeOfferReply(reply, offerID, service);

  if (request.onAccepted) request.onAccepted();
  const auto macCandidates = reply.candidates.value_or(std::vector<Candidate>{});
  if (log) log("Mac candidates: " + describe(macCandidates));
  auto connection = co_await endpoint->connect(to.keys, macCandidates, ticket, request.timeout);
  call.endpoint.reset();
  co_return connection;
}

}  // namespace tunnel::TunnelDialer
