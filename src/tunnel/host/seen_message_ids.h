#pragma once

// The tunnel host's replay guard for signed messages: the ids it accepted, each with the
// wall-clock time it was first seen. An id is refused for 600 s after that, twice the
// freshness window, so a message cannot be replayed while its time still passes. Not
// locked: the host keeps it under its own mutex.

#include <map>
#include <string>

namespace tunnel {

class SeenMessageIDs {
 public:
  static constexpr double kMemory = 600;

  // Forgets ids seen 600 s or more before `now`; then true, and the id is recorded, unless
  // it is still remembered.
  bool isFresh(const std::string& id, double now);
  std::size_t size() const { return seen_.size(); }

 private:
  std::map<std::string, double> seen_;
};

}  // namespace tunnel
