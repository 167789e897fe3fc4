#pragma once

// A dual-stack UDP socket: IPv4 peers are read and written as IPv4-mapped IPv6 addresses,
// so one socket serves both families. Non-blocking, with 4 MiB buffers. Datagrams are
// handed to `onReceive` on the owner's strand, in arrival order; empty datagrams never.
// They are read in batches (recvmmsg, and runs that the kernel kept together, UDP_GRO, cut
// back into their datagrams); `onBatchEnd` follows each batch, so that what the owner
// queued while handling it goes out in one go.
//
// The owner uses send(), queue(), sendQueued() and close() from that same strand. The
// receive loop keeps the socket alive: releasing the last reference does not stop it, only
// close() does.

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/bytes.h"
#include "platform/io_pool.h"
#include "tunnel/send_batch.h"
#include "tunnel/socket_address.h"

namespace tunnel {

class UDPSocket : public std::enable_shared_from_this<UDPSocket> {
 public:
  // The payload is valid only during the call.
  using OnReceive = std::function<void(platform::ByteView payload, const SocketAddress& sender)>;
  using OnBatchEnd = std::function<void()>;

  static constexpr int kBufferSize = 4 * 1024 * 1024;
  // Datagrams handed out in one turn on the strand (a run kept together by the kernel is
  // handed out whole, so a turn may end a little above it).
  static constexpr int kDrainBatch = 64;
  // Messages read by one recvmmsg, each into a buffer that holds any UDP datagram.
  static constexpr int kReceiveSlots = 8;
  static constexpr std::size_t kSlotSize = 65536;

  // Opens, configures and binds on `port` (0: any free port) and starts receiving.
  // Throws TunnelError::socket with "socket: " or "bind: " and the system's error text;
  // nothing stays open when it throws.
  static std::shared_ptr<UDPSocket> open(std::uint16_t port, platform::Strand strand, OnReceive onReceive,
                                         OnBatchEnd onBatchEnd = {});

  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;
  ~UDPSocket();

  // The port actually bound.
  std::uint16_t port() const { return port_; }
  const platform::Strand& strand() const { return strand_; }

  // True only when the system took the whole datagram. A failed send is a lost datagram,
  // like one lost in the network; a full send buffer fails at once instead of waiting.
  bool send(platform::ByteView payload, const SocketAddress& to);
  // Holds the datagram until sendQueued(), which sends it with the others queued, in order.
  // Lost like a failed send() when the system does not take it.
  void queue(platform::ByteView payload, const SocketAddress& to);
  void sendQueued();
  bool hasQueued() const { return !batch_.empty(); }
  // Whether queued runs still go out through segmentation offload; for diagnostics and tests.
  const SendBatch& sendBatch() const { return batch_; }
  // The descriptor, for socket options set by tests.
  int nativeHandle() { return socket_.native_handle(); }
  // Stops receiving and releases the descriptor; idempotent.
  void close();
  bool isClosed() const { return closed_; }

 private:
  struct Token {};

 public:
  UDPSocket(Token, int descriptor, std::uint16_t port, platform::Strand strand, OnReceive onReceive,
            OnBatchEnd onBatchEnd);

 private:
  void receiveNext();
  void received(const boost::system::error_code& error);
  void drain();
  // False once the socket closed during the hand-out.
  bool deliver(const mmsghdr& message, const sockaddr_storage& from, int& delivered);

  platform::Strand strand_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_;
  OnReceive onReceive_;
  OnBatchEnd onBatchEnd_;
  bool closed_ = false;
  // The receive buffers, reused for every batch; allocated at the first, and never written
  // beyond what arrives, so a socket that receives little costs little memory.
  std::unique_ptr<std::uint8_t[]> slots_;
  std::uint8_t peeked_ = 0;
  boost::asio::ip::udp::endpoint peekedFrom_;
  SendBatch batch_;
};

}  // namespace tunnel
