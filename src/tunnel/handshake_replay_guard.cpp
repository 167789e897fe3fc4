/*
 * Checks and records handshake timestamps in separate steps, so a check alone changes nothing.
 */
#include "tunnel/handshake_replay_guard.h"

#include <algorithm>

namespace tunnel {

bool HandshakeReplayGuard::isFresh(platform::ByteView initiatorKey, std::uint64_t timestamp) const {
  const auto last = lastAccepted_.find(platform::Bytes(initiatorKey.begin(), initiatorKey.end()));
  // An unknown key counts as 0, so timestamp 0 is refused even from a new initiator.
  return timestamp > (last == lastAccepted_.end() ? 0 : last->second);
}

void HandshakeReplayGuard::accept(const platform::Bytes& initiatorKey, std::uint64_t timestamp) {
  lastAccepted_[initiatorKey] = timestamp;
}

std::uint64_t HandshakeReplayGuard::next(std::int64_t wallNanoseconds) {
  const std::uint64_t clock = wallNanoseconds > 0 ? static_cast<std::uint64_t>(wallNanoseconds) : 0;
  // After 100, a clock of 90 gives 101 and a clock of 200 gives 200.
  lastSent_ = std::max(clock, lastSent_ + 1);
  return lastSent_;
}

}  // namespace tunnel
