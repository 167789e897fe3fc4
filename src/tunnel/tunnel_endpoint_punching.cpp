// Hole punching towards a peer: probes from the main socket every 0.25 s for a while, one
// running punch per peer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "platform/uuid.h"
#include "tunnel/resolve_off_strand.h"
#include "tunnel/tunnel_endpoint.h"

namespace tunnel {

// The qualifier picks the function of the namespace; without it the member would call itself.
std::vector<std::uint16_t> TunnelEndpoint::neighbourPorts(std::uint16_t port, int radius) {
  return tunnel::neighbourPorts(port, radius);
}

void TunnelEndpoint::punch(std::vector<Candidate> towards, std::optional<RelayTicket> relay, double duration,
                           platform::Bytes peerKey) {
  // The captures live in the closure, which co_spawn keeps until the coroutine ends, so they
  // remain valid across the co_await.
  auto start = [self = shared_from_this(), towards = std::move(towards), relay = std::move(relay), duration,
                peerKey = std::move(peerKey)]() -> boost::asio::awaitable<void> {
    std::optional<Punch::Relay> relayAddress;
    if (relay) {
      // No keep-alive when the relay does not resolve.
      const auto addresses = co_await resolveOffStrand(relay->server, relay->port);
      if (!addresses.empty()) relayAddress = Punch::Relay{addresses.front(), relay->session};
    }
    auto begin = [self, towards, relayAddress = std::move(relayAddress), duration, peerKey]() mutable {
      self->startPunch(towards, std::move(relayAddress), duration, peerKey);
    };
    // The coroutine runs off the strand, while the punch tables belong to it, so the start is
    // posted there.
    boost::asio::post(self->strand_, std::move(begin));
  };
  boost::asio::co_spawn(strand_.get_inner_executor(), std::move(start), boost::asio::detached);
}

void TunnelEndpoint::startPunch(const std::vector<Candidate>& towards, std::optional<Punch::Relay> relay,
                                double duration, const platform::Bytes& peerKey) {
  // The endpoint may have closed while the relay name was being resolved.
  if (closed_) return;
  // punchOfPeer_ names the punch in punches_ that runs for a key, so both entries of the old one
  // go before the new one is stored.
  if (const auto running = punchOfPeer_.find(peerKey); running != punchOfPeer_.end()) {
    if (const auto old = punches_.find(running->second); old != punches_.end()) {
      old->second->cancel();
      punches_.erase(old);
    }
    punchOfPeer_.erase(running);
  }
  const std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
  const auto id = platform::randomUUID();
  // Every send goes out of the main socket of that moment; none once it is closed.
  auto send = [weak](platform::ByteView datagram, const SocketAddress& to) {
    const auto self = weak.lock();
    if (self && self->socket_) self->socket_->send(datagram, to);
  };
  auto finished = [weak, id, peerKey] {
    const auto self = weak.lock();
    if (!self) return;
    self->punches_.erase(id);
    // The id is compared because a replaced punch may report its end late. If punch A gave way to
    // B for the same key, A's call must leave the entry that now names B.
    if (const auto entry = self->punchOfPeer_.find(peerKey); entry != self->punchOfPeer_.end() && entry->second == id) {
      self->punchOfPeer_.erase(entry);
    }
  };
  punches_[id] = Punch::start(strand_, towards, std::move(relay), duration, std::move(send), std::move(finished));
  punchOfPeer_[peerKey] = id;
}

// Both tables are emptied together, so no peer key is left naming a punch that is gone.
void TunnelEndpoint::cancelPunches() {
  for (auto& [id, punch] : punches_) punch->cancel();
  punches_.clear();
  punchOfPeer_.clear();
}

}  // namespace tunnel
