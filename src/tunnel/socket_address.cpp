/*
 * Converts socket addresses between numeric text, the system's sockaddr structures and one 16-byte
 * form, and classifies, prints, resolves and hashes them. IPv4 input is put into the IPv4-mapped
 * layout, so a peer compares and hashes the same whether it came from text, an AF_INET structure
 * or a mapped AF_INET6 one. Resolving tries the numeric parser first and passes the system
 * resolver's results through the same sockaddr conversion.
 */
#include "tunnel/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tunnel {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

SocketAddress SocketAddress::ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
  SocketAddress result;
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), result.bytes.begin());
  std::copy(address.begin(), address.end(), result.bytes.begin() + 12);
  result.port = port;
  return result;
}

// `address` must not be null and must point to a complete structure for its family, since no
// length is passed to check against.
std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    // Copying into a local structure avoids reading the caller's buffer through a pointer of
    // another type or alignment.
    std::memcpy(&v4, address, sizeof v4);
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &v4.sin_addr, 4);
    return ipv4(bytes, ntohs(v4.sin_port));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    SocketAddress result;
    // An IPv4 peer seen through a dual-stack socket arrives here already mapped, and isIPv4()
    // recognises it without further conversion.
    std::memcpy(result.bytes.data(), &v6.sin6_addr, 16);
    result.port = ntohs(v6.sin6_port);
    return result;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
  // inet_pton reads a C string: a text with an embedded zero byte is not an address.
  if (ip.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(ip);
  std::array<std::uint8_t, 4> v4;
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return ipv4(v4, port);
  SocketAddress result;
  if (inet_pton(AF_INET6, text.c_str(), result.bytes.data()) == 1) {
    result.port = port;
    return result;
  }
  return std::nullopt;
}

bool SocketAddress::isIPv4() const { return std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin()); }

bool SocketAddress::isPrivate() const {
  if (isIPv4()) {
    const std::uint8_t a = bytes[12];
    const std::uint8_t b = bytes[13];
    return a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  }
  const bool loopback = std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t x) { return x == 0; }) &&
                        bytes[15] == 1;
  // fc00::/7 leaves the first byte's last bit free, so FC and FD both match. fe80::/10 fixes two
  // bits of the second byte, so febf::1 matches and fec0::1 does not.
  return loopback || bytes[0] == 0xFC || bytes[0] == 0xFD || (bytes[0] == 0xFE && bytes[1] >= 0x80 && bytes[1] <= 0xBF);
}

std::string SocketAddress::ip() const {
  // Large enough for either family's text with its terminator, and zeroed so that a failed
  // conversion yields an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (isIPv4()) {
    inet_ntop(AF_INET, bytes.data() + 12, buffer, sizeof buffer);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  }
  return buffer;
}

std::string SocketAddress::description() const {
  if (isIPv4()) return ip() + ":" + std::to_string(port);
  return "[" + ip() + "]:" + std::to_string(port);
}

std::vector<SocketAddress> SocketAddress::resolve(const std::string& host, std::uint16_t port) {
  if (auto numeric = parse(host, port)) return {*numeric};
  addrinfo hints{};
  // Asking for one socket type avoids an entry per type for each address. The family stays
  // unspecified, so both IPv4 and IPv6 results come back.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return {};
  std::vector<SocketAddress> result;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    const auto address = fromSockaddr(entry->ai_addr);
    if (!address) continue;
    // A linear search removes duplicates while keeping the resolver's order, which a set would
    // lose.
    if (std::find(result.begin(), result.end(), *address) == result.end()) result.push_back(*address);
  }
  freeaddrinfo(list);
  return result;
}

}  // namespace tunnel

// Covers the same two fields as operator==, so equal addresses hash equally.
std::size_t std::hash<tunnel::SocketAddress>::operator()(const tunnel::SocketAddress& address) const noexcept {
  // FNV-1a over the 16 bytes, then the port.
  std::uint64_t h = 1469598103934665603ull;
  const auto feed = [&h](std::uint8_t byte) { h = (h ^ byte) * 1099511628211ull; };
  for (const auto byte : address.bytes) feed(byte);
  // High byte first: port 4500 (0x1194) feeds 0x11, then 0x94.
  feed(static_cast<std::uint8_t>(address.port >> 8));
  feed(static_cast<std::uint8_t>(address.port));
  return static_cast<std::size_t>(h);
}
