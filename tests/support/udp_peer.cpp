/*
 * Wraps one loopback UDP socket, bound on construction to a port the system picks and closed on
 * destruction. Addresses cross between the socket's IPv4 form and the tunnel's 16-byte form in
 * send() and receive(), and drain() is repeated receive() calls against one deadline.
 */
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testing_support {

UdpPeer::UdpPeer() {
  descriptor_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which asks the system for a free one; getsockname then tells
  // which it was. The destructor does not run for a constructor that throws, so a failed bind
  // closes the descriptor itself.
  if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(descriptor_);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof local;
  ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
}

UdpPeer::~UdpPeer() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

tunnel::SocketAddress UdpPeer::address() const { return tunnel::SocketAddress::ipv4({127, 0, 0, 1}, port_); }

void UdpPeer::send(platform::ByteView bytes, const tunnel::SocketAddress& to) const {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(to.port);
  // In the mapped form the IPv4 address is the last four of the sixteen bytes, already in network
  // order.
  std::memcpy(&target.sin_addr, to.bytes.data() + 12, 4);
  ::sendto(descriptor_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) const {
  pollfd waiting{descriptor_, POLLIN, 0};
  // A timeout and a poll error both give nothing.
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4, so no datagram is cut short. An empty datagram still
  // comes back as a value, with no bytes.
  platform::Bytes buffer(65536);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t size =
      ::recvfrom(descriptor_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (size < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(size));
  std::array<std::uint8_t, 4> ip;
  std::memcpy(ip.data(), &from.sin_addr, 4);
  return Datagram{std::move(buffer), tunnel::SocketAddress::ipv4(ip, ntohs(from.sin_port))};
}

std::vector<UdpPeer::Datagram> UdpPeer::drain(std::chrono::milliseconds window) const {
  std::vector<Datagram> out;
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    // Each wait gets only what remains: with a 200 ms window and a datagram at 150 ms, the next
    // receive() waits at most 50 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto datagram = receive(left);
    if (!datagram) break;
    out.push_back(std::move(*datagram));
  }
  return out;
}

}  // namespace testing_support
