#pragma once

// The responder's memory of handshake timestamps: the last one it accepted from each
// initiator's key. An init whose timestamp is not above it is a replay, or was delayed
// behind a newer one, and never opens a second session. The sending side's timestamps
// come from next(), strictly increasing even when the wall clock is set back. A plain
// value, used on one strand.

#include <cstdint>
#include <map>

#include "platform/bytes.h"

namespace tunnel {

class HandshakeReplayGuard {
 public:
  // Whether an init from `initiatorKey` with `timestamp` may be accepted.
  bool isFresh(platform::ByteView initiatorKey, std::uint64_t timestamp) const;
  // Records the timestamp of an init that completed.
  void accept(const platform::Bytes& initiatorKey, std::uint64_t timestamp);
  // The keys remembered, for diagnostics.
  std::size_t size() const { return lastAccepted_.size(); }

  // The timestamp of this side's next init: nanoseconds of the wall clock `wallNanoseconds`,
  // or one above the last one given out when the clock has not moved past it.
  std::uint64_t next(std::int64_t wallNanoseconds);

 private:
  std::map<platform::Bytes, std::uint64_t> lastAccepted_;
  std::uint64_t lastSent_ = 0;
};

}  // namespace tunnel
