// How the endpoint is seen from outside: its reflexive candidate, asked from the main
// socket, and the NAT check, asked from fresh sockets.

#include <boost/asio/steady_timer.hpp>

#include <memory>

#include "platform/clocks.h"
#include "platform/random.h"
#include "tunnel/nat_check.h"
#include "tunnel/resolve_off_strand.h"
#include "tunnel/stun.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

// Runs `work` on the strand after `delay` seconds; the timer lives as long as its wait.
template <typename Work>
void after(const platform::Strand& strand, double delay, Work work) {
  auto timer = std::make_shared<boost::asio::steady_timer>(strand, platform::seconds(delay));
  timer->async_wait([timer, work = std::move(work)](const boost::system::error_code&) mutable { work(); });
}

}  // namespace

boost::asio::awaitable<Candidate> TunnelEndpoint::reflexiveCandidate(std::string server, std::uint16_t port,
                                                                     double timeout) {
  const auto addresses = co_await resolveOffStrand(server, port);
  if (addresses.empty()) throw TunnelError::signaling("cannot resolve " + server);
  const auto chosen = NATCheck::firstIPv4(addresses).value_or(addresses.front());
  auto work = [self = shared_from_this(), chosen, timeout](platform::OneShotResolver<SocketAddress>& resolver) {
    self->startReflexiveQuery(chosen, resolver, timeout);
  };
  const auto mapped =
      co_await platform::callOn<SocketAddress>(strand_, std::move(work), std::make_exception_ptr(TunnelError::closed()));
  co_return Candidate(Candidate::Kind::reflexive, mapped.ip(), mapped.port);
}

void TunnelEndpoint::startReflexiveQuery(const SocketAddress& server,
                                         platform::OneShotResolver<SocketAddress> continuation, double timeout) {
  if (closed_) {
    continuation.fail(TunnelError::closed());
    return;
  }
  STUN::Transaction transaction;
  platform::randomFill(transaction);
  const platform::Bytes key(transaction.begin(), transaction.end());
  // The answer is taken from whoever sends it (handle() completes the waiter): only the
  // transaction has to match.
  stunWaiters_[key] = std::move(continuation);
  const auto request = STUN::request(transaction);
  const std::weak_ptr<TunnelEndpoint> weak = weak_from_this();
  for (const double delay : kReflexiveResends) {
    after(strand_, delay, [weak, key, request, server] {
      const auto self = weak.lock();
      if (self && self->stunWaiters_.contains(key) && self->socket_) self->socket_->send(request, server);
    });
  }
  after(strand_, timeout, [weak, key] {
    const auto self = weak.lock();
    if (!self) return;
    const auto waiter = self->stunWaiters_.find(key);
    if (waiter == self->stunWaiters_.end()) return;
    auto resolver = std::move(waiter->second);
    self->stunWaiters_.erase(waiter);
    resolver.fail(TunnelError::timedOut());
  });
}

boost::asio::awaitable<std::string> TunnelEndpoint::describeNAT(std::string server, std::uint16_t port) {
  const auto addresses = co_await resolveOffStrand(server, port);
  const auto ipv4 = NATCheck::firstIPv4(addresses);
  if (!ipv4) co_return "no IPv4 address for " + server;
  co_return co_await NATCheck::describe(strand_, *ipv4);
}

}  // namespace tunnel
