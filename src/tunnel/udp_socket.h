#pragma once

// A dual-stack UDP socket: IPv4 peers are read and written as IPv4-mapped IPv6 addresses,
// so one socket serves both families. Non-blocking, with 4 MiB buffers. Datagrams are
// handed to `onReceive` on the owner's strand, in arrival order; empty datagrams never.
//
// The owner uses send() and close() from that same strand. The receive loop keeps the
// socket alive: releasing the last reference does not stop it, only close() does.

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/bytes.h"
#include "platform/io_pool.h"
#include "tunnel/socket_address.h"

namespace tunnel {

class UDPSocket : public std::enable_shared_from_this<UDPSocket> {
 public:
  using OnReceive = std::function<void(platform::Bytes payload, const SocketAddress& sender)>;

  static constexpr int kBufferSize = 4 * 1024 * 1024;
  // Datagrams handed out in one turn on the strand.
  static constexpr int kDrainBatch = 64;

  // Opens, configures and binds on `port` (0: any free port) and starts receiving.
  // Throws TunnelError::socket with "socket: " or "bind: " and the system's error text;
  // nothing stays open when it throws.
  static std::shared_ptr<UDPSocket> open(std::uint16_t port, platform::Strand strand, OnReceive onReceive);

  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;
  ~UDPSocket();

  // The port actually bound.
  std::uint16_t port() const { return port_; }
  const platform::Strand& strand() const { return strand_; }

  // True only when the system took the whole datagram. A failed send is a lost datagram,
  // like one lost in the network; a full send buffer fails at once instead of waiting.
  bool send(platform::ByteView payload, const SocketAddress& to);
  // Stops receiving and releases the descriptor; idempotent.
  void close();
  bool isClosed() const { return closed_; }

 private:
  struct Token {};

 public:
  UDPSocket(Token, int descriptor, std::uint16_t port, platform::Strand strand, OnReceive onReceive);

 private:
  void receiveNext();
  void received(const boost::system::error_code& error, std::size_t size);
  void drain();

  platform::Strand strand_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_;
  OnReceive onReceive_;
  bool closed_ = false;
  // One buffer, large enough for any UDP datagram, reused for every receive; each payload
  // is copied out at its exact length.
  std::array<std::uint8_t, 65536> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
};

}  // namespace tunnel
