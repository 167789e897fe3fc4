#pragma once

// How a session reaches its peer: straight from the main socket, from one of the spare
// sockets of a dial, or wrapped through a relay server. A session's path follows the peer
// to wherever its latest authentic packet came from.

#include <cstdint>
#include <string>
#include <variant>

#include "platform/bytes.h"
#include "tunnel/socket_address.h"

namespace tunnel {

class Path {
 public:
  struct Direct {
    SocketAddress address;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct Spare {
    int index = 0;  // the spare socket's number
    SocketAddress socket;
    friend bool operator==(const Spare&, const Spare&) = default;
  };
  struct Relay {
    SocketAddress server;
    platform::Bytes session;
    std::uint8_t role = 0;  // this side's own role in the relay session
    friend bool operator==(const Relay&, const Relay&) = default;
  };

  static Path direct(const SocketAddress& address) { return Path(Direct{address}); }
  static Path spare(int index, const SocketAddress& socket) { return Path(Spare{index, socket}); }
  static Path relay(const SocketAddress& server, platform::Bytes session, std::uint8_t role) {
    return Path(Relay{server, std::move(session), role});
  }

  const Direct* asDirect() const { return std::get_if<Direct>(&value_); }
  const Spare* asSpare() const { return std::get_if<Spare>(&value_); }
  const Relay* asRelay() const { return std::get_if<Relay>(&value_); }
  bool isRelay() const { return asRelay() != nullptr; }

  // "direct 203.0.113.7:4500", "direct 203.0.113.7:4500 (spare port)", "relay 198.51.100.2:3478".
  std::string description() const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  template <typename Case>
  explicit Path(Case value) : value_(std::move(value)) {}

  std::variant<Direct, Spare, Relay> value_;
};

}  // namespace tunnel
