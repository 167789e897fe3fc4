#pragma once

// The tunnel host's replay guard for signed messages: the ids it accepted, each with the
// wall-clock time it was first seen. An id is refused for 600 s after that, twice the
// freshness window, so a message cannot be replayed while its time still passes. Lookup is
// by hash and expiry runs from the oldest entry, so a check costs the same however many ids
// a flood has left behind. Not locked: the host keeps it under its own mutex.

#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace tunnel {

class SeenMessageIDs {
 public:
  static constexpr double kMemory = 600;

  // Forgets ids seen 600 s or more before `now`; then true, and the id is recorded, unless
  // it is still remembered.
  bool isFresh(const std::string& id, double now);
  std::size_t size() const { return seen_.size(); }

 private:
  void expire(double now);

  std::unordered_map<std::string, double> seen_;
  // In the order recorded. The wall clock may step back, so an entry behind the front can
  // be older than the front; it then waits for the front, and a lookup checks its age itself.
  std::deque<std::pair<double, std::string>> order_;
};

}  // namespace tunnel
