// The dialing side of the endpoint: rounds of handshake initiations every 0.5 s over the
// peer's direct candidates, a relay path and spare ports, and the reply that ends a dial.

#include <sys/resource.h>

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
namespace {

void raiseOpenFilesLimit(rlim_t target) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(limit.rlim_max, target);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<TunnelConnection>> TunnelEndpoint::connect(PeerKeys to,
                                                                                  std::vector<Candidate> candidates,
                                                                                  std::optional<RelayTicket> relay,
                                                                                  double timeout) {
  std::optional<Path> relayPath;
  if (relay) {
    const auto addresses = co_await resolveOffStrand(relay->server, relay->port);
    if (!addresses.empty()) relayPath = Path::relay(addresses.front(), relay->session, 0);
  }
  auto work = [self = shared_from_this(), to = std::move(to), candidates = std::move(candidates),
               relayPath = std::move(relayPath),
               timeout](platform::OneShotResolver<std::shared_ptr<TunnelConnection>>& resolver) mutable {
    self->startDial(std::move(to), candidates, std::move(relayPath), timeout, std::move(resolver));
  };
  co_return co_await platform::callOn<std::shared_ptr<TunnelConnection>>(
      strand_, std::move(work), std::make_exception_ptr(TunnelError::closed()));
}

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
      if (candidate.kind == Candidate::Kind::reflexive && candidate.ip.find('.') != std::string::npos) {
        dial->publicTargets.push_back(*address);
      }
    }
  }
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
  auto& stored = *dials_.emplace(dial->id, std::move(dial)).first->second;
  armRound(stored, timeout);
}

void TunnelEndpoint::armRound(TunnelDial& dial, double timeout) {
  // On a fixed grid from the start, so that late firings do not add up.
  dial.timer->expires_at(dial.gridStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(kRoundInterval * dial.roundsSent)));
  std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
  dial.timer->async_wait([weak, id = dial.id, timeout](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self) return;
    self->sendRound(id, timeout);
    const auto found = self->dials_.find(id);
    if (found == self->dials_.end()) return;
    ++found->second->roundsSent;
    self->armRound(*found->second, timeout);
  });
}

void TunnelEndpoint::sendRound(const std::string& dialID, double timeout) {
  auto found = dials_.find(dialID);
  if (found == dials_.end()) return;
  const double elapsed = platform::uptime() - found->second->start;
  if (elapsed >= timeout) {
    const auto& dial = *found->second;
    std::string line = "No reply from " + std::to_string(dial.direct.size()) + " direct addresses";
    if (!dial.spares.empty()) line += " or " + std::to_string(dial.spares.size()) + " spare ports";
    if (dial.relay) line += " or the relay";
    log(line);
    finishDial(dialID, nullptr, TunnelError::unreachable(), std::nullopt);
    return;
  }
  const auto packet = makeHandshake(dialID);
  if (!packet) return;
  auto* dial = dials_.at(dialID).get();
  if (!dropsHandshakesFromItsOwnPort_ && socket_) {
    for (const auto& target : dial->direct) socket_->send(*packet, target);
  }
  if (dial->relay && (elapsed >= kRelayDelay || dial->direct.empty())) send(*packet, *dial->relay);
  if (dial->publicTargets.empty() || elapsed < spareSocketDelay_) return;

  if (!dial->sparesOpened) {
    openSpareSockets(dialID);
    found = dials_.find(dialID);
    if (found == dials_.end()) return;
    dial = found->second.get();
  }
  for (const int index : dial->spares) {
    if (dial->openSpares.contains(index)) continue;
    const auto socket = spareSockets_.find(index);
    if (socket == spareSockets_.end()) continue;
    for (const auto& target : dial->publicTargets) socket->second->send(Wire::probe(), target);
  }
  for (const auto& [index, address] : dial->openSpares) {
    const auto socket = spareSockets_.find(index);
    if (socket != spareSockets_.end()) socket->second->send(*packet, address);
  }
}

std::optional<platform::Bytes> TunnelEndpoint::makeHandshake(const std::string& dialID) {
  const auto found = dials_.find(dialID);
  if (found == dials_.end()) return std::nullopt;
  auto& dial = *found->second;
  const std::uint32_t index = newIndex();
  std::optional<NoiseIK::Initiator> initiator;
  try {
    initiator.emplace(identity_.agreement(), dial.responder.agreement, handshakeTimestamp());
  } catch (...) {
    finishDial(dialID, nullptr, TunnelError::invalidKey(), std::nullopt);
    return std::nullopt;
  }
  auto packet = Wire::handshakeInit(index, initiator->message);
  rounds_.emplace(index, TunnelRound{dialID, std::move(*initiator)});
  dial.rounds.push_back(index);
  if (dial.rounds.size() > kMaximumRounds) {
    // A late reply to the evicted round finds nothing and is ignored.
    rounds_.erase(dial.rounds.front());
    dial.rounds.erase(dial.rounds.begin());
  }
  return packet;
}

platform::Bytes TunnelEndpoint::handshakeTimestamp() {
  // Strictly increasing even when the wall clock is set back: the responder refuses a
  // timestamp that is not above the last one it accepted from this key.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t clock = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  const std::uint64_t value = std::max(clock, lastSentHandshakeTime_ + 1);
  lastSentHandshakeTime_ = value;
  platform::Bytes out;
  Wire::appendU64(out, value);
  return out;
}

void TunnelEndpoint::openSpareSockets(const std::string& dialID) {
  const auto found = dials_.find(dialID);
  if (found == dials_.end()) return;
  auto& dial = *found->second;
  dial.sparesOpened = true;
  raiseOpenFilesLimit(kOpenFilesTarget);
  std::vector<int> opened;
  std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
  for (int n = 0; n < kMaximumSpareSockets; ++n) {
    const int index = nextSpareSocket_;
    std::shared_ptr<UDPSocket> socket;
    try {
      socket = UDPSocket::open(
          0, strand_,
          [weak, index](platform::ByteView datagram, const SocketAddress& sender) {
            if (auto self = weak.lock()) self->handleSpare(index, datagram, sender);
          },
          [weak] {
            if (auto self = weak.lock()) self->endBatch();
          });
    } catch (const TunnelError&) {
      break;  // those already open are used
    }
    ++nextSpareSocket_;
    spareSockets_.emplace(index, std::move(socket));
    opened.push_back(index);
  }
  dial.spares = std::move(opened);
  log("No answer yet: probing from " + std::to_string(dial.spares.size()) + " spare ports");
}

void TunnelEndpoint::handleSpare(int index, platform::ByteView datagram, const SocketAddress& sender) {
  if (closed_ || datagram.empty()) return;
  batching_ = true;
  if (STUN::isSTUN(datagram) || datagram[0] == static_cast<std::uint8_t>(PacketType::relayed)) return;
  for (auto& [id, dial] : dials_) {
    if (std::find(dial->spares.begin(), dial->spares.end(), index) == dial->spares.end()) continue;
    const bool fromTarget =
        std::find(dial->publicTargets.begin(), dial->publicTargets.end(), sender) != dial->publicTargets.end();
    if (!dial->openSpares.contains(index) && fromTarget) {
      dial->openSpares.emplace(index, sender);
      log("Spare port reached by " + sender.description());
      const std::string dialID = id;
      if (const auto packet = makeHandshake(dialID)) send(*packet, Path::spare(index, sender));
    }
    break;
  }
  // Also after the dial has ended: that is how the spare socket that carried the reply
  // goes on carrying the session.
  dispatch(datagram, Path::spare(index, sender));
}

void TunnelEndpoint::handleReply(platform::ByteView packet, const Path& via) {
  const auto responderIndex = Wire::u32(packet, 1);
  const auto initiatorIndex = Wire::u32(packet, 5);
  if (!responderIndex || !initiatorIndex) return;
  const auto round = rounds_.find(*initiatorIndex);
  if (round == rounds_.end()) return;
  const auto dial = dials_.find(round->second.dial);
  if (dial == dials_.end()) return;
  NoiseIK::Initiator::Result result;
  try {
    result = round->second.initiator.finish(packet.subspan(Wire::kReplyHeaderSize));
  } catch (...) {
    return;  // the dial goes on
  }
  const std::string dialID = round->second.dial;
  rounds_.erase(round);

  ReliableStream stream(ReliableStream::endpointConfiguration(), platform::uptime());
  auto created = std::make_unique<Session>(*initiatorIndex, *responderIndex, result.keys, via, std::move(stream),
                                           dial->second->responder.agreement, true, platform::uptime());
  auto& session = *sessions_.emplace(*initiatorIndex, std::move(created)).first->second;
  // The PING is the responder's first data packet: it confirms the session there.
  session.stream.ping();
  session.lastConfirmation = platform::uptime();
  flush(session);
  log("Connected " + via.description());
  auto connection = makeConnection(session);
  std::optional<int> keeping;
  if (const auto* spare = via.asSpare()) keeping = spare->index;
  finishDial(dialID, std::move(connection), std::nullopt, keeping);
}

void TunnelEndpoint::finishDial(const std::string& dialID, std::shared_ptr<TunnelConnection> connection,
                                std::optional<TunnelError> error, std::optional<int> keepingSpare) {
  const auto found = dials_.find(dialID);
  if (found == dials_.end()) return;  // a dial ends at most once
  auto dial = std::move(found->second);
  dials_.erase(found);
  dial->timer->cancel();
  for (const auto round : dial->rounds) rounds_.erase(round);
  for (const int index : dial->spares) {
    if (keepingSpare && index == *keepingSpare) continue;
    const auto socket = spareSockets_.find(index);
    if (socket == spareSockets_.end()) continue;
    socket->second->close();
    spareSockets_.erase(socket);
  }
  if (connection) {
    dial->continuation.resolve(std::move(connection));
  } else {
    dial->continuation.fail(error.value_or(TunnelError::unreachable()));
  }
}

void TunnelEndpoint::endDials(const TunnelError& error) {
  std::vector<std::string> ids;
  for (const auto& [id, dial] : dials_) ids.push_back(id);
  for (const auto& id : ids) finishDial(id, nullptr, error, std::nullopt);
}

void TunnelEndpoint::closeSpareSockets(std::optional<int> keeping) {
  for (auto socket = spareSockets_.begin(); socket != spareSockets_.end();) {
    if (keeping && socket->first == *keeping) {
      ++socket;
      continue;
    }
    socket->second->close();
    socket = spareSockets_.erase(socket);
  }
}

}  // namespace tunnel
