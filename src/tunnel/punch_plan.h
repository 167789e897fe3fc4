#pragma once

// Where one punch sends its probes. The targets are worked out once from the peer's
// candidates; each tick then probes every direct target, the next stretch of the ports
// around the peer's public IPv4 addresses (one cursor walks them across ticks), and random
// ports of those addresses. The probes reach NAT mappings that no candidate names, such as
// those of the peer's spare sockets.
//
// A peer's candidate list is not bounded on the wire, and every probe goes to an address
// of the peer's choosing: only the first kMaximumHostCandidates host and the first
// kMaximumReflexiveCandidates reflexive candidates of a list are used.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tunnel/candidate.h"
#include "tunnel/socket_address.h"

namespace tunnel {

// The ports p + 1, p - 1, p + 2, p - 2, ... up to `radius` away that lie in 1024...65535.
// A radius below 1 counts as 1.
std::vector<std::uint16_t> neighbourPorts(std::uint16_t port, int radius);

// The candidates of a peer's list that this side sends to: the first host and reflexive
// ones up to the limits, in the list's order.
std::vector<Candidate> boundedCandidates(const std::vector<Candidate>& candidates);

class PunchPlan {
 public:
  static constexpr std::size_t kMaximumHostCandidates = 16;
  static constexpr std::size_t kMaximumReflexiveCandidates = 4;
  static constexpr int kNeighbourRadius = 512;
  static constexpr std::size_t kNeighbourProbesPerTick = 128;
  static constexpr std::size_t kRandomProbesPerTick = 128;
  static constexpr std::uint16_t kLowestPort = 1024;
  static constexpr std::uint32_t kRandomPortRange = 64512;  // 1024 + [0, 64512) = 1024...65535

  // Gives a value uniform in [0, kRandomPortRange).
  using RandomPort = std::function<std::uint32_t()>;

  explicit PunchPlan(const std::vector<Candidate>& candidates);

  const std::vector<SocketAddress>& directTargets() const { return direct_; }
  const std::vector<Candidate>& publicCandidates() const { return public_; }
  const std::vector<SocketAddress>& neighbourTargets() const { return neighbours_; }
  std::size_t cursor() const { return cursor_; }

  // The destinations of the next tick, in sending order: the direct targets, then at most
  // kNeighbourProbesPerTick neighbour targets from the cursor (which moves on, wrapping),
  // then kRandomProbesPerTick random ports of each public candidate.
  std::vector<SocketAddress> nextTick(const RandomPort& random);

 private:
  std::vector<SocketAddress> direct_;
  std::vector<Candidate> public_;
  std::vector<std::optional<SocketAddress>> publicAddresses_;  // one per public candidate
  std::vector<SocketAddress> neighbours_;
  std::size_t cursor_ = 0;
};

}  // namespace tunnel
