/*
 * Works out where a punch sends its probes. The constructor bounds the peer's list, then derives
 * direct targets and the ports around each public address; nextTick() combines these with fresh
 * random ports. Only the cursor changes between ticks, so successive calls walk on through the
 * neighbour list.
 */
#include "tunnel/punch_plan.h"

#include <algorithm>

namespace tunnel {

std::vector<std::uint16_t> neighbourPorts(std::uint16_t port, int radius) {
  std::vector<std::uint16_t> ports;
  const int limit = std::max(radius, 1);
  // Widened to int so that p + d can pass 65535 and p - d can fall below 0 without wrapping.
  const int p = port;
  const auto usable = [](int candidate) { return candidate >= PunchPlan::kLowestPort && candidate <= 65535; };
  // Nearest ports first: port 1025 with radius 2 gives 1026, 1024, 1027, and 1023 is dropped as
  // too low.
  for (int d = 1; d <= limit; ++d) {
    if (usable(p + d)) ports.push_back(static_cast<std::uint16_t>(p + d));
    if (usable(p - d)) ports.push_back(static_cast<std::uint16_t>(p - d));
  }
  return ports;
}

std::vector<Candidate> boundedCandidates(const std::vector<Candidate>& candidates) {
  std::vector<Candidate> kept;
  std::size_t hosts = 0;
  std::size_t reflexive = 0;
  for (const auto& candidate : candidates) {
    auto& count = candidate.kind == Candidate::Kind::host ? hosts : reflexive;
    const auto limit = candidate.kind == Candidate::Kind::host ? PunchPlan::kMaximumHostCandidates
                                                               : PunchPlan::kMaximumReflexiveCandidates;
    // Skips rather than stops, since the other kind may still have room further down the list.
    if (count == limit) continue;
    ++count;
    kept.push_back(candidate);
  }
  return kept;
}

PunchPlan::PunchPlan(const std::vector<Candidate>& candidates) {
  for (const auto& candidate : boundedCandidates(candidates)) {
    if (const auto address = SocketAddress::parse(candidate.ip, candidate.port)) direct_.push_back(*address);
    // A dot in the text is what marks an address as IPv4 here.
    if (candidate.kind == Candidate::Kind::reflexive && candidate.ip.find('.') != std::string::npos) {
      public_.push_back(candidate);
      publicAddresses_.push_back(SocketAddress::parse(candidate.ip, candidate.port));
    }
  }
  for (const auto& candidate : public_) {
    for (const auto port : neighbourPorts(candidate.port, kNeighbourRadius)) {
      if (const auto address = SocketAddress::parse(candidate.ip, port)) neighbours_.push_back(*address);
    }
  }
}

std::vector<SocketAddress> PunchPlan::nextTick(const RandomPort& random) {
  std::vector<SocketAddress> targets = direct_;
  // The minimum keeps a short list from being probed twice in one tick, and an empty one from
  // reaching the modulo by zero. One mid-range public port has 1024 neighbours, so 128 a tick
  // cover them in 8 ticks.
  const auto count = std::min(neighbours_.size(), kNeighbourProbesPerTick);
  for (std::size_t i = 0; i < count; ++i) {
    targets.push_back(neighbours_[cursor_]);
    cursor_ = (cursor_ + 1) % neighbours_.size();
  }
  for (const auto& base : publicAddresses_) {
    for (std::size_t i = 0; i < kRandomProbesPerTick; ++i) {
      const auto port = static_cast<std::uint16_t>(kLowestPort + random() % kRandomPortRange);
      // A text that does not parse still uses up its probes.
      if (base) targets.push_back(SocketAddress(base->bytes, port));
    }
  }
  return targets;
}

}  // namespace tunnel
