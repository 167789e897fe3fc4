/*
 * Tracks received counters in a sliding bitmap: admits() only asks, accept() records, and shift()
 * ages the bits when a higher counter arrives.
 */
#include "tunnel/replay_window.h"

namespace tunnel {

bool ReplayWindow::admits(std::uint64_t counter) const {
  if (!started || counter > highest) return true;
  const std::uint64_t age = highest - counter;
  // With highest 2000, counter 977 has age 1023 and is still judged by its bit; 976 is too old.
  if (age >= kSize) return false;
  return (bits[age / 64] & (std::uint64_t{1} << (age % 64))) == 0;
}

void ReplayWindow::accept(std::uint64_t counter) {
  if (!started) {
    started = true;
    highest = counter;
    bits = {};
    bits[0] = 1;
    return;
  }
  if (counter > highest) {
    // Must run before highest moves, as the distance is taken from the old value.
    shift(counter - highest);
    highest = counter;
    bits[0] |= 1;
    return;
  }
  const std::uint64_t age = highest - counter;
  if (age < kSize) bits[age / 64] |= std::uint64_t{1} << (age % 64);
}

void ReplayWindow::shift(std::uint64_t count) {
  if (count >= kSize) {
    bits = {};
    return;
  }
  const auto words = static_cast<std::ptrdiff_t>(count / 64);
  const unsigned offset = static_cast<unsigned>(count % 64);
  // From the top word down, so that every source word is read before it is overwritten.
  for (std::ptrdiff_t b = static_cast<std::ptrdiff_t>(bits.size()) - 1; b >= 0; --b) {
    const std::ptrdiff_t source = b - words;
    if (source < 0) {
      bits[b] = 0;
      continue;
    }
    std::uint64_t word = bits[source] << offset;
    // Brings in the bits that cross a word border. Offset 0 is excluded because shifting a 64-bit
    // value by 64 is undefined. For count 70, bit 0 lands in word 1, bit 6.
    if (offset != 0 && source > 0) word |= bits[source - 1] >> (64 - offset);
    bits[b] = word;
  }
}

}  // namespace tunnel
