#pragma once

// The spare sockets of an endpoint's dials, each on a port of its own and known by a
// number that is never reused: a peer behind a NAT that keeps one mapping per port may
// answer a probe from one of them when it ignores the main port. The socket that carried
// a dial's reply stays open for its session; the dial's others close with the dial.
// Touched only on the endpoint's strand.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tunnel/udp_socket.h"

namespace tunnel {

class SpareSockets {
 public:
  // Opens the socket that will be known as `number`; throws TunnelError when it cannot.
  using Open = std::function<std::shared_ptr<UDPSocket>(int number)>;

  // Opens up to `count` sockets, stopping at the first that fails, and returns their numbers.
  std::vector<int> open(int count, const Open& open);
  UDPSocket* find(int number);
  // Closes the sockets `numbers` but `keeping`.
  void close(const std::vector<int>& numbers, std::optional<int> keeping);
  // Closes every socket but `keeping`.
  void closeAll(std::optional<int> keeping);
  // Sends what each socket has queued.
  void sendQueued();

  std::size_t size() const { return sockets_.size(); }
  // Empties the set, handing over every socket (for the endpoint's destruction).
  std::map<int, std::shared_ptr<UDPSocket>> release() { return std::exchange(sockets_, {}); }

 private:
  std::map<int, std::shared_ptr<UDPSocket>> sockets_;
  int next_ = 0;
};

}  // namespace tunnel
