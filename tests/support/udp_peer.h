#pragma once

// A plain IPv4 UDP socket on 127.0.0.1 for tests: a hand-made peer of the tunnel endpoint
// that sends exactly the bytes a test gives and reports exactly what arrives.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/bytes.h"
#include "tunnel/socket_address.h"

namespace testing_support {

class UdpPeer {
 public:
  struct Datagram {
    platform::Bytes bytes;
    tunnel::SocketAddress sender;
  };

  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // 127.0.0.1 with this socket's port, in the tunnel's mapped form.
  tunnel::SocketAddress address() const;
  int descriptor() const { return descriptor_; }

  // `to` must be an IPv4(-mapped) address.
  void send(platform::ByteView bytes, const tunnel::SocketAddress& to) const;
  std::optional<Datagram> receive(std::chrono::milliseconds timeout) const;
  // Everything that arrives within `window`.
  std::vector<Datagram> drain(std::chrono::milliseconds window) const;

 private:
  int descriptor_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
