#pragma once

// Datagrams held back while the owner handles a batch of received ones, then handed to the
// system together: one sendmmsg for the lot, and each run of equal-size datagrams to one
// address (the last may be shorter) as one buffer that the kernel cuts into those same
// datagrams (UDP segmentation offload). What reaches the peer is exactly the datagrams
// queued, in order; only the number of system calls changes.
//
// Where the kernel or the route refuses segmentation offload, the batch stops using it for
// good and sends the run again as single datagrams. Not thread-safe: used on its socket's
// strand.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/bytes.h"
#include "tunnel/socket_address.h"

namespace tunnel {

class SendBatch {
 public:
  // Datagrams in one offloaded run, and its payload bytes at most: the kernel's own limits
  // (UDP_MAX_SEGMENTS and the 16-bit UDP length).
  static constexpr std::size_t kMaximumRun = 64;
  static constexpr std::size_t kMaximumRunBytes = 65000;
  // Queued datagrams after which queue() sends the batch at once, bounding what it holds.
  static constexpr std::size_t kMaximumQueued = 512;

  bool empty() const { return queued_.empty(); }
  std::size_t size() const { return queued_.size(); }
  bool offloads() const { return offload_; }

  void queue(platform::ByteView payload, const SocketAddress& to);
  // Sends everything queued and empties the batch. A datagram the system does not take
  // (a full buffer, an unreachable address) is lost like one lost in the network, and
  // those after it are still sent.
  void send(int descriptor);
  void clear();

 private:
  struct Queued {
    std::size_t offset;
    std::size_t length;
    sockaddr_in6 to;
  };
  struct Message {
    std::size_t first;  // index of its first datagram
    std::size_t count;
  };

  bool sameRun(const Queued& first, const Queued& next, std::size_t count, std::size_t bytes) const;
  void plan(std::size_t from);

  bool offload_ = true;
  std::vector<std::uint8_t> bytes_;
  std::vector<Queued> queued_;
  std::vector<Message> messages_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<std::uint8_t> controls_;
};

}  // namespace tunnel
