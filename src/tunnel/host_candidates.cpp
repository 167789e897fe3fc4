// Candidate::host: the addresses of this machine's own interfaces.

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include "tunnel/candidate.h"
#include "tunnel/socket_address.h"

namespace tunnel {
namespace {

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
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<Candidate> result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
    if (entry->ifa_addr == nullptr) continue;
    const auto address = SocketAddress::fromSockaddr(entry->ifa_addr);  // link-layer entries give none
    if (!address) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && !includeLoopback) continue;
    if (isLinkLocal(*address)) continue;
    Candidate candidate(Kind::host, address->ip(), port);
    if (std::find(result.begin(), result.end(), candidate) == result.end()) result.push_back(std::move(candidate));
  }
  freeifaddrs(list);
  std::stable_sort(result.begin(), result.end(),
                   [](const Candidate& a, const Candidate& b) { return countsAsIPv4(a) && !countsAsIPv4(b); });
  return result;
}

}  // namespace tunnel
