#pragma once

// A small relay on loopback, doing what the signaling server's UDP relay does: each
// relayed wrapper (0xF0 ‖ session ‖ role ‖ datagram) that one role of a session sends is
// passed on unchanged to the address last seen for the other role of that session.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/bytes.h"
#include "support/udp_peer.h"

namespace testing_support {

class TestRelay {
 public:
  TestRelay();
  ~TestRelay();

  std::uint16_t port() const { return socket_.port(); }
  // Tells the relay where a role is before that role has sent anything.
  void introduce(platform::ByteView session, std::uint8_t role, const tunnel::SocketAddress& address);
  std::size_t forwarded() const { return forwarded_.load(); }

 private:
  void run();

  UdpPeer socket_;
  std::mutex mutex_;
  std::map<std::pair<platform::Bytes, std::uint8_t>, tunnel::SocketAddress> roles_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace testing_support
