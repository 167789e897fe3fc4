#pragma once

// A UDP peer: the 16-byte IPv6 form of the address plus the port. IPv4 is held as
// ::ffff:a.b.c.d, so that one dual-stack socket and one address type serve both families.
// There is no scope: a link-local IPv6 address is always sent with scope 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace tunnel {

struct SocketAddress {
  using AddressBytes = std::array<std::uint8_t, 16>;

  AddressBytes bytes{};
  std::uint16_t port = 0;  // host order

  SocketAddress() = default;
  SocketAddress(const AddressBytes& bytes, std::uint16_t port) : bytes(bytes), port(port) {}

  // Exactly the numeric texts that inet_pton accepts, IPv4 tried first; never a resolver.
  static std::optional<SocketAddress> parse(std::string_view ip, std::uint16_t port);
  static SocketAddress ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
  // An AF_INET6 address (its scope dropped) or an AF_INET one (IPv4-mapped); no value for
  // any other family.
  static std::optional<SocketAddress> fromSockaddr(const sockaddr* address);

  bool isIPv4() const;
  // Same network: IPv4 10/8, 127/8, 100.64/10, 169.254/16, 172.16/12, 192.168/16; IPv6
  // ::1, fc00::/7 and fe80::/10. The port plays no part.
  bool isPrivate() const;
  // Dotted decimal for IPv4-mapped addresses, the canonical IPv6 text otherwise.
  std::string ip() const;
  // "203.0.113.7:4500" or "[2001:db8::1]:4500".
  std::string description() const;

  // The host's addresses in the resolver's order, without duplicates; a numeric text gives
  // itself without a lookup; empty when nothing resolves. Blocks: never call it on a strand
  // that carries other work.
  static std::vector<SocketAddress> resolve(const std::string& host, std::uint16_t port);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace tunnel

template <>
struct std::hash<tunnel::SocketAddress> {
  std::size_t operator()(const tunnel::SocketAddress& address) const noexcept;
};
