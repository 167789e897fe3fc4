#pragma once

// How many handshake inits the endpoint answers: a token bucket of `perSecond` tokens a
// second that holds as many at most, full at the start. Each init costs a key agreement
// before it can fail, so a flood of them would otherwise take the strand from every live
// session; beyond the budget inits are dropped unread, as a congested link would drop
// them, and the dialer's next round tries again. A plain value, used on one strand.

#include <optional>

namespace tunnel {

class HandshakeInitBudget {
 public:
  explicit HandshakeInitBudget(double perSecond) : perSecond_(perSecond), tokens_(perSecond) {}

  // Takes one token at `now` (seconds, monotonic) when there is one.
  bool admit(double now);

 private:
  const double perSecond_;
  double tokens_;
  std::optional<double> lastRefill_;
};

}  // namespace tunnel
