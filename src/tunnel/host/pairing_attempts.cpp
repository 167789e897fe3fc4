#include "tunnel/host/pairing_attempts.h"

#include <algorithm>

namespace tunnel {

bool PairingAttempts::allow(const std::string& sender, double now) {
  if (senders_.size() >= kMaxSenders && !senders_.contains(sender)) forgetQuiet(now);
  auto [entry, added] = senders_.try_emplace(sender, Allowance{kBurst, now});
  auto& allowance = entry->second;
  if (!added) {
    // A clock that stepped back refills nothing.
    allowance.left = std::min(kBurst, allowance.left + std::max(0.0, now - allowance.updated) * kPerSecond);
    allowance.updated = std::max(allowance.updated, now);
  }
  if (allowance.left < 1) return false;
  allowance.left -= 1;
  return true;
}

void PairingAttempts::forgetQuiet(double now) {
  std::erase_if(senders_, [now](const auto& entry) {
    return entry.second.left + (now - entry.second.updated) * kPerSecond >= kBurst;
  });
  // Senders from every side at once: starting afresh costs a newcomer nothing and bounds
  // the table; each of them still gets no more than its allowance per table.
  if (senders_.size() >= kMaxSenders) senders_.clear();
}

}  // namespace tunnel
