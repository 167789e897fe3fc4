// The dialing side of the endpoint: rounds of handshake initiations every 0.5 s over the
// peer's direct candidates, a relay path and spare ports, and the reply that ends a dial.

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>

#include "platform/clocks.h"
#include "platform/little_endian.h"
#include "platform/uuid.h"
#include "tunnel/datagram.h"
#include "tunnel/punch_plan.h"
#include "tunnel/resolve_off_strand.h"
#include "tunnel/stun.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {

// The relay name is resolved before the hop onto the strand, and startDial sets the dial's start
// time only afterwards, so `timeout` does not include the look-up.
boost::asio::awaitable<std::shared_ptr<TunnelConnection>> TunnelEndpoint::connect(PeerKeys to,
                                                                                  std::vector<Candidate> candidates,
                                                                                  std::optional<RelayTicket> relay,
                                                                                  double timeout) {
  std::optional<Path> relayPath;
  if (relay) {
    const auto addresses = co_await resolveOffStrand(relay->server, relay->port);
    // A relay that does not resolve is no error here: the dial goes on with direct addresses
    // alone, and startDial reports unreachable only when there are none of those either.
    if (!addresses.empty()) relayPath = Path::relay(addresses.front(), relay->session, 0);
  }
  // The strong reference keeps the endpoint alive until the strand has run this work; from then on
  // the dial's timer holds it only weakly.
  auto work = [self = shared_from_this(), to = std::move(to), candidates = std::move(candidates),
               relayPath = std::move(relayPath),
               timeout](platform::OneShotResolver<std::shared_ptr<TunnelConnection>>& resolver) mutable {
    self->startDial(std::move(to), candidates, std::move(relayPath), timeout, std::move(resolver));
  };
  co_return co_await platform::callOn<std::shared_ptr<TunnelConnection>>(
      strand_, std::move(work), std::make_exception_ptr(TunnelError::closed()));
}

// Sorts the peer's candidates into handshake targets and targets for spare ports, stores the dial
// in the table and arms its first round. Each early exit fails the continuation itself, because
// finishDial only reaches dials that are already in the table.
void TunnelEndpoint::startDial(PeerKeys to, const std::vector<Candidate>& candidates, std::optional<Path> relay,
                               double timeout,
                               platform::OneShotResolver<std::shared_ptr<TunnelConnection>> continuation) {
  if (closed_) {
    continuation.fail(TunnelError::closed());
    return;
  }
  auto dial = std::make_unique<TunnelDial>();
  dial->id = platform::randomUUID();
  if (!relayOnly_.load()) {
    // Spare sockets probe every public target twice a second: a peer's list is bounded.
    for (const auto& candidate : boundedCandidates(candidates)) {
      const auto address = SocketAddress::parse(candidate.ip, candidate.port);
      if (!address) continue;
      dial->direct.push_back(*address);
      // Spare ports aim only at reflexive IPv4 addresses, which the dot in the literal tells from
      // plain IPv6 ones. Host candidates stay in `direct` and get handshakes from the main socket
      // only.
      if (candidate.kind == Candidate::Kind::reflexive && candidate.ip.find('.') != std::string::npos) {
        dial->publicTargets.push_back(*address);
      }
    }
  }
  // With relayOnly_ set, `direct` is empty, so such a dial without a resolved relay ends here at
  // once instead of waiting for its time-out.
  if (dial->direct.empty() && !relay) {
    continuation.fail(TunnelError::unreachable());
    return;
  }
  dial->responder = std::move(to);
  dial->relay = std::move(relay);
  dial->start = platform::uptime();
  dial->continuation = std::move(continuation);
  dial->timer.emplace(strand_);
  dial->gridStart = std::chrono::steady_clock::now();
  armRound(dials_.add(std::move(dial)), timeout);
}

// Arms the wait for round number roundsSent, counted from 0: the first is due at once, the fourth
// 1.5 s after gridStart, however late the third one fired.
void TunnelEndpoint::armRound(TunnelDial& dial, double timeout) {
  // On a fixed grid from the start, so that late firings do not add up.
  dial.timer->expires_at(dial.gridStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(kRoundInterval * dial.roundsSent)));
  std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
  dial.timer->async_wait([weak, id = dial.id, timeout](const boost::system::error_code& error) {
    // A wait that was already due when finishDial cancelled the timer can still arrive without
    // this error; sendRound then finds no dial under the id and does nothing.
    if (error == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self) return;
    self->sendRound(id, timeout);
    // The dial is looked up again because sendRound may have ended it, which frees the object and
    // its timer.
    auto* const found = self->dials_.find(id);
    if (!found) return;
    ++found->roundsSent;
    self->armRound(*found, timeout);
  });
}

// Sends one round, widening step by step: direct addresses from the start, the relay after
// kRelayDelay, spare ports after spareSocketDelay_. One handshake packet serves all paths of the
// round.
void TunnelEndpoint::sendRound(const std::string& dialID, double timeout) {
  auto* dial = dials_.find(dialID);
  if (!dial) return;
  const double elapsed = platform::uptime() - dial->start;
  // The time-out is checked only when a round fires, so a timeout of 1.2 s ends the dial at about
  // 1.5 s.
  if (elapsed >= timeout) {
    std::string line = "No reply from " + std::to_string(dial->direct.size()) + " direct addresses";
    if (!dial->spares.empty()) line += " or " + std::to_string(dial->spares.size()) + " spare ports";
    if (dial->relay) line += " or the relay";
    log(line);
    finishDial(dialID, nullptr, TunnelError::unreachable(), std::nullopt);
    return;
  }
  const auto packet = makeHandshake(dialID);
  // No packet means that makeHandshake has ended the dial, so `dial` must not be touched any more.
  if (!packet) return;
  if (!dropsHandshakesFromItsOwnPort_ && socket_) {
    for (const auto& target : dial->direct) socket_->send(*packet, target);
  }
  // The head start lets a direct path answer first: the relay joins at about the third round, or
  // in the first when there is no direct address.
  if (dial->relay && (elapsed >= kRelayDelay || dial->direct.empty())) send(*packet, *dial->relay);
  if (dial->publicTargets.empty() || elapsed < spareSocketDelay_) return;

  if (!dial->sparesOpened) openSpareSockets(dialID);
  // Spares that nobody has reached send only small probes to open a path. With 128 of them and 2
  // public targets that makes 256 datagrams a round, too many to be full handshakes.
  for (const int index : dial->spares) {
    if (dial->openSpares.contains(index)) continue;
    auto* const socket = spareSockets_.find(index);
    if (!socket) continue;
    for (const auto& target : dial->publicTargets) socket->send(Wire::probe(), target);
  }
  // A spare that was reached sends this round's handshake, and only to the address that reached
  // it.
  for (const auto& [index, address] : dial->openSpares) {
    if (auto* const socket = spareSockets_.find(index)) socket->send(*packet, address);
  }
}

// Builds a handshake under a fresh index and files its initiator state as a round. The reply names
// that index, so an answer to an earlier round still counts while the table holds it.
std::optional<platform::Bytes> TunnelEndpoint::makeHandshake(const std::string& dialID) {
  auto* const dial = dials_.find(dialID);
  if (!dial) return std::nullopt;
  const std::uint32_t index = newIndex();
  // The responder refuses a timestamp that is not above the last one it accepted from
  // this key, so it rises even when the wall clock is set back.
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  platform::Bytes timestamp;
  Wire::appendU64(timestamp, handshakeTimes_.next(now.count()));
  std::optional<NoiseIK::Initiator> initiator;
  try {
    initiator.emplace(identity_.agreement(), dial->responder.agreement, timestamp);
  } catch (...) {
    // Later rounds would use the same key and fail the same way, so the dial ends now.
    finishDial(dialID, nullptr, TunnelError::invalidKey(), std::nullopt);
    return std::nullopt;
  }
  auto packet = Wire::handshakeInit(index, initiator->message);
  dials_.addRound(*dial, index, std::move(*initiator));
  return packet;
}

void TunnelEndpoint::openSpareSockets(const std::string& dialID) {
  auto* const dial = dials_.find(dialID);
  if (!dial) return;
  // Set before opening, so a dial that gets few or no sockets does not try again every round.
  dial->sparesOpened = true;
  std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
  const SpareSockets::Open open = [this, weak](int index) {
    // Port 0 lets the system pick each port. The index tells handleSpare which spare was reached,
    // and the second callback ends the batch that handleSpare began.
    return UDPSocket::open(
        0, strand_,
        [weak, index](platform::ByteView datagram, const SocketAddress& sender) {
          if (auto self = weak.lock()) self->handleSpare(index, datagram, sender);
        },
        [weak] {
          if (auto self = weak.lock()) self->endBatch();
        });
  };
  dial->spares = spareSockets_.open(kMaximumSpareSockets, open);
  log("No answer yet: probing from " + std::to_string(dial->spares.size()) + " spare ports");
}

void TunnelEndpoint::handleSpare(int index, platform::ByteView datagram, const SocketAddress& sender) {
  if (closed_ || datagram.empty()) return;
  batching_ = true;
  const auto recognised = recognise(datagram);
  if (recognised.kind == Recognised::Kind::stun || recognised.relay) return;
  if (auto* const dial = dials_.ownerOfSpare(index)) {
    // Only a public target of this dial can mark the spare as open, and the first to do so stays
    // its address.
    const bool fromTarget =
        std::find(dial->publicTargets.begin(), dial->publicTargets.end(), sender) != dial->publicTargets.end();
    if (!dial->openSpares.contains(index) && fromTarget) {
      dial->openSpares.emplace(index, sender);
      log("Spare port reached by " + sender.description());
      // A copy, because makeHandshake may end the dial and free the string it was given.
      const std::string dialID = dial->id;
      if (const auto packet = makeHandshake(dialID)) send(*packet, Path::spare(index, sender));
    }
  }
  // Also after the dial has ended: that is how the spare socket that carried the reply
  // goes on carrying the session.
  dispatch(recognised, Path::spare(index, sender));
}

// Turns the first valid reply into a session under the initiator index. An unknown index, such as
// that of a repeated reply whose round is erased, is ignored.
void TunnelEndpoint::handleReply(const HandshakeReply& reply, const Path& via) {
  auto* const round = dials_.findRound(reply.initiatorIndex);
  if (!round) return;
  auto* const dial = dials_.find(round->dial);
  if (!dial) return;
  NoiseIK::Initiator::Result result;
  try {
    result = round->initiator.finish(reply.message);
  } catch (...) {
    return;  // the dial goes on
  }
  // Copied because eraseRound destroys the round that holds it.
  const std::string dialID = round->dial;
  dials_.eraseRound(reply.initiatorIndex);

  ReliableStream stream(ReliableStream::endpointConfiguration(), platform::uptime());
  auto created = std::make_unique<Session>(reply.initiatorIndex, reply.responderIndex, result.keys, via,
                                           std::move(stream), dial->responder.agreement, true, platform::uptime());
  auto& session = *sessions_.emplace(reply.initiatorIndex, std::move(created)).first->second;
  // The PING is the responder's first data packet: it confirms the session there.
  session.stream.ping();
  session.lastConfirmation = platform::uptime();
  flush(session);
  log("Connected " + via.description());
  auto connection = makeConnection(session);
  std::optional<int> keeping;
  // A session that came up over a spare port needs that socket: of 128 spares, finishDial then
  // closes 127.
  if (const auto* spare = via.asSpare()) keeping = spare->index;
  finishDial(dialID, std::move(connection), std::nullopt, keeping);
}

// Taking the dial out of the table first makes every later call for the same id a no-op, so the
// continuation is completed once.
void TunnelEndpoint::finishDial(const std::string& dialID, std::shared_ptr<TunnelConnection> connection,
                                std::optional<TunnelError> error, std::optional<int> keepingSpare) {
  auto dial = dials_.take(dialID);
  if (!dial) return;  // a dial ends at most once
  dial->timer->cancel();
  spareSockets_.close(dial->spares, keepingSpare);
  if (connection) {
    dial->continuation.resolve(std::move(connection));
  } else {
    dial->continuation.fail(error.value_or(TunnelError::unreachable()));
  }
}

void TunnelEndpoint::endDials(const TunnelError& error) {
  // Goes by ids because finishDial removes each dial from the table.
  for (const auto& id : dials_.ids()) finishDial(id, nullptr, error, std::nullopt);
}

}  // namespace tunnel
