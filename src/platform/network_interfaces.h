#pragma once

// The IPv4 and IPv6 addresses of this machine's network interfaces, as getifaddrs lists
// them, in its order. Entries without an address and those of other families (the
// link-layer ones) are left out. Empty when the list cannot be read.

#include <sys/socket.h>

#include <vector>

namespace platform {

struct InterfaceAddress {
  sockaddr_storage address{};
  bool up = false;
  bool running = false;
  bool loopback = false;

  const sockaddr* socketAddress() const { return reinterpret_cast<const sockaddr*>(&address); }
};

std::vector<InterfaceAddress> interfaceAddresses();

}  // namespace platform
