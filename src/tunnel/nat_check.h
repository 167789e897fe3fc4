#pragma once

// How a NAT maps ports that have never been used: a STUN server is asked from fresh
// sockets, one after the other, each opened for its one question and closed after it. A
// router that keeps ports shows them unchanged; one that picks them at random shows new
// ones each time. Only for the log: nothing depends on the answer.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/io_pool.h"
#include "tunnel/socket_address.h"

namespace tunnel::NATCheck {

inline constexpr double kSecondRequest = 0.4;
inline constexpr double kGiveUp = 1.5;
inline constexpr int kQueries = 3;

// The mapped address's text from one fresh socket on `strand`, or nothing when the socket
// cannot be opened or no answer with its transaction arrives within kGiveUp seconds.
// Requests go out at once and after kSecondRequest seconds.
boost::asio::awaitable<std::optional<std::string>> mappedAddressOfFreshSocket(platform::Strand strand,
                                                                              SocketAddress server);

// kQueries answers joined by ", ", "no answer" standing for each missing one.
boost::asio::awaitable<std::string> describe(platform::Strand strand, SocketAddress server);

// The first IPv4 address of a resolver's list.
std::optional<SocketAddress> firstIPv4(const std::vector<SocketAddress>& addresses);

}  // namespace tunnel::NATCheck
