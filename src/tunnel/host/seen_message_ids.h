#pragma once

// The tunnel host's replay guard for signed messages: the ids it accepted, each with the
// wall-clock time it was first seen. An id is refused for 600 s after that, twice the
// freshness window, so a message cannot be replayed while its time still passes. Lookup is
// by hash and expiry runs from the oldest entry, so a check costs the same however many ids
// a flood has left behind. Each id is kept as its 64-bit SipHash under a key of this guard's
// own: a few bytes an entry and no copy of the text, so a flood's ids stay in the cache, and
// nobody who does not know the key can make two ids meet. Not locked: the host keeps it
// under its own mutex.

#include <array>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tunnel {

class SeenMessageIDs {
 public:
  static constexpr double kMemory = 600;

  SeenMessageIDs();

  // Forgets ids seen 600 s or more before `now`; then true, and the id is recorded, unless
  // it is still remembered.
  bool isFresh(std::string_view id, double now);
  std::size_t size() const { return seen_.size(); }

 private:
  // The key is already a keyed hash: it serves as its own bucket hash.
  struct AsItIs {
    std::size_t operator()(std::uint64_t digest) const { return static_cast<std::size_t>(digest); }
  };

  std::uint64_t digestOf(std::string_view id) const;
  void expire(double now);

  std::array<unsigned char, 16> key_{};
  std::unordered_map<std::uint64_t, double, AsItIs> seen_;
  // In the order recorded. The wall clock may step back, so an entry behind the front can
  // be older than the front; it then waits for the front, and a lookup checks its age itself.
  std::deque<std::pair<double, std::uint64_t>> order_;
};

}  // namespace tunnel
