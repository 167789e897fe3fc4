/*
 * Refills lazily from the time since the previous call, refused or not, then spends one token.
 */
#include "tunnel/handshake_init_budget.h"

#include <algorithm>

namespace tunnel {

bool HandshakeInitBudget::admit(double now) {
  if (lastRefill_) tokens_ = std::min(perSecond_, tokens_ + (now - *lastRefill_) * perSecond_);
  lastRefill_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace tunnel
