#pragma once

// The counters a session has received: the highest one and the 1023 below it. Bit i stands
// for counter highest − i (bit i mod 64 of word i div 64). A pure value, owned by one
// session on its endpoint's strand.

#include <array>
#include <cstdint>

namespace tunnel {

struct ReplayWindow {
  static constexpr std::uint64_t kSize = 1024;

  std::uint64_t highest = 0;
  bool started = false;  // tells a received counter 0 from an empty window
  std::array<std::uint64_t, kSize / 64> bits{};

  // Whether `counter` may still be accepted: above `highest`, or inside the window and not
  // yet seen. Runs before decryption, so stale and repeated datagrams cost no cryptography.
  bool admits(std::uint64_t counter) const;
  // Records an authenticated counter.
  void accept(std::uint64_t counter);
  // Makes every recorded counter `count` positions older.
  void shift(std::uint64_t count);
};

}  // namespace tunnel
