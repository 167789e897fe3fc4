#pragma once

// Where the signaling server answers STUN binding requests (and relays datagrams), as its
// welcome names it.

#include <cstdint>
#include <string>

namespace tunnel {

struct UDPService {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const UDPService&, const UDPService&) = default;
};

}  // namespace tunnel
