#pragma once

// The dials of an endpoint in progress and the rounds they sent: each round is one
// handshake init, known by the index it offered, that waits for its reply. A dial keeps
// its newest kMaximumRounds rounds; a late reply to an evicted one finds nothing and is
// ignored. Touched only on the endpoint's strand.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tunnel/noise_ik.h"
#include "tunnel/tunnel_dial.h"

namespace tunnel {

class DialTable {
 public:
  static constexpr std::size_t kMaximumRounds = 8;

  TunnelDial& add(std::unique_ptr<TunnelDial> dial);
  TunnelDial* find(const std::string& id);
  // Removes the dial with its rounds and hands it over; null when it ended already.
  std::unique_ptr<TunnelDial> take(const std::string& id);
  std::vector<std::string> ids() const;
  // The dial whose spare sockets include `spare`.
  TunnelDial* ownerOfSpare(int spare);

  // Records the round that `index` offered for `dial`, evicting the dial's oldest beyond the limit.
  void addRound(TunnelDial& dial, std::uint32_t index, NoiseIK::Initiator initiator);
  TunnelRound* findRound(std::uint32_t index);
  // Ends a round that was answered; its dial keeps its place in the dial's list.
  void eraseRound(std::uint32_t index);
  // Whether a round waits under `index`, which a new session then must not take.
  bool hasRound(std::uint32_t index) const { return rounds_.contains(index); }

  std::size_t size() const { return dials_.size(); }
  bool empty() const { return dials_.empty(); }
  std::size_t roundCount() const { return rounds_.size(); }

  // Empties the table, handing over every dial (for the endpoint's destruction).
  std::map<std::string, std::unique_ptr<TunnelDial>> release();

 private:
  std::map<std::string, std::unique_ptr<TunnelDial>> dials_;
  std::unordered_map<std::uint32_t, TunnelRound> rounds_;
};

}  // namespace tunnel
