#pragma once

// A STUN or relay server's addresses. A host name is looked up on a thread of its own,
// never on the endpoint's strand, which carries every session; an address literal gives
// itself without a lookup.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/blocking_call.h"
#include "tunnel/socket_address.h"

namespace tunnel {

inline boost::asio::awaitable<std::vector<SocketAddress>> resolveOffStrand(std::string host, std::uint16_t port) {
  if (auto numeric = SocketAddress::parse(host, port)) co_return std::vector<SocketAddress>{*numeric};
  auto lookup = [host = std::move(host), port] { return SocketAddress::resolve(host, port); };
  co_return co_await platform::runBlocking<std::vector<SocketAddress>>(std::move(lookup));
}

}  // namespace tunnel
