/*
 * Asks a STUN server which address it sees for a newly opened UDP socket, several times in a row,
 * and joins the answers into one line of text. Each query opens its socket and arms three timers
 * on the caller's strand. A matching response and the last timer compete to end it; the first one
 * closes the socket and resolves the waiting coroutine, and only then does the next query begin.
 */
#include "tunnel/nat_check.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>

#include "platform/once.h"
#include "platform/one_shot.h"
#include "platform/random.h"
#include "tunnel/stun.h"
#include "tunnel/udp_socket.h"

namespace tunnel::NATCheck {
namespace {

using Result = std::optional<std::string>;

// One query's state, held by its sends and its give-up; the socket's receive handler holds
// it weakly, so that nothing outlives the give-up.
struct FreshSocket {
  std::shared_ptr<UDPSocket> socket;
  platform::Once once;
  platform::OneShotResolver<Result> resolver;
  STUN::Transaction transaction{};
  std::array<std::unique_ptr<boost::asio::steady_timer>, 3> timers;  // two sends, the give-up

  // The claim lets one result through: a second response, or the give-up after an answer, returns
  // here. The socket is still null when opening it threw.
  void end(Result result) {
    if (!once.claim()) return;
    if (socket) socket->close();
    resolver.resolve(std::move(result));
  }
};

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

void start(const platform::Strand& strand, const SocketAddress& server, platform::OneShotResolver<Result> resolver) {
  auto query = std::make_shared<FreshSocket>();
  query->resolver = std::move(resolver);
  // The random transaction ties a response to this query; one that carries another transaction is
  // ignored and the wait goes on.
  platform::randomFill(query->transaction);
  std::weak_ptr<FreshSocket> weak = query;
  try {
    query->socket = UDPSocket::open(0, strand, [weak](platform::ByteView datagram, const SocketAddress&) {
      const auto self = weak.lock();
      if (!self) return;
      const auto response = STUN::parseResponse(datagram);
      if (response && response->transaction == self->transaction) self->end(response->address.description());
    });
  } catch (...) {
    query->end(std::nullopt);
    return;
  }
  const auto request = STUN::request(query->transaction);
  // Indexes 0 and 1 send, index 2 gives up. Both sends carry the same transaction, so an answer to
  // either one counts.
  const std::array<double, 3> delays{0.0, kSecondRequest, kGiveUp};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    auto& timer = query->timers[i];
    timer = std::make_unique<boost::asio::steady_timer>(strand, seconds(delays[i]));
    const bool givesUp = i + 1 == delays.size();
    // Each handler keeps the query alive, so after an early answer it lasts until the 1.5 s timer
    // has run; the send at 0.4 s then finds the socket closed and does nothing.
    timer->async_wait([query, request, server, givesUp](const boost::system::error_code&) {
      if (givesUp) {
        query->end(std::nullopt);
      } else if (!query->socket->isClosed()) {
        query->socket->send(request, server);
      }
    });
  }
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> mappedAddressOfFreshSocket(platform::Strand strand,
                                                                              SocketAddress server) {
  auto work = [strand, server](platform::OneShotResolver<Result>& resolver) { start(strand, server, resolver); };
  co_return co_await platform::callOn<Result>(strand, std::move(work));
}

// Queries that all go unanswered take about 3 x 1.5 = 4.5 s. If only the second fails, the text
// reads "first, no answer, third".
boost::asio::awaitable<std::string> describe(platform::Strand strand, SocketAddress server) {
  std::string text;
  for (int i = 0; i < kQueries; ++i) {
    const auto mapped = co_await mappedAddressOfFreshSocket(strand, server);
    if (i > 0) text += ", ";
    text += mapped ? *mapped : "no answer";
  }
  co_return text;
}

std::optional<SocketAddress> firstIPv4(const std::vector<SocketAddress>& addresses) {
  for (const auto& address : addresses) {
    if (address.isIPv4()) return address;
  }
  return std::nullopt;
}

}  // namespace tunnel::NATCheck
