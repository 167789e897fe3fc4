// Candidate::host: the addresses of this machine's own interfaces.

#include <algorithm>

#include "platform/network_interfaces.h"

#include "tunnel/candidate.h"
#include "tunnel/socket_address.h"

namespace tunnel {
namespace {

// IPv4 addresses sit in the last four of the 16 bytes, hence b[12] and b[13]. The IPv6 link-local
// prefix is ten bits long, so the mask keeps the top two bits of the second byte: 0xbf gives 0x80
// and matches, 0xc0 does not.
bool isLinkLocal(const SocketAddress& address) {
  const auto& b = address.bytes;
  if (address.isIPv4()) return b[12] == 169 && b[13] == 254;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool countsAsIPv4(const Candidate& candidate) {
  const auto address = SocketAddress::parse(candidate.ip, candidate.port);
  return address && address->isIPv4();
}

}  // namespace

std::vector<Candidate> Candidate::host(std::uint16_t port, bool includeLoopback) {
  std::vector<Candidate> result;
  for (const auto& entry : platform::interfaceAddresses()) {
    if (!entry.up || !entry.running) continue;
    const auto address = SocketAddress::fromSockaddr(entry.socketAddress());
    if (!address) continue;
    if (entry.loopback && !includeLoopback) continue;
    if (isLinkLocal(*address)) continue;
    Candidate candidate(Kind::host, address->ip(), port);
    if (std::find(result.begin(), result.end(), candidate) == result.end()) result.push_back(std::move(candidate));
  }
  // IPv4 goes first, and the stable sort keeps the interfaces' order within each group. Text that
  // does not parse sorts with IPv6.
  std::stable_sort(result.begin(), result.end(),
                   [](const Candidate& a, const Candidate& b) { return countsAsIPv4(a) && !countsAsIPv4(b); });
  return result;
}

}  // namespace tunnel
