#include "tunnel/host/constant_time_equal.h"

#include <cstddef>
#include <cstdint>

namespace tunnel {

bool constantTimeEqual(platform::ByteView a, platform::ByteView b) {
  if (a.size() != b.size()) return false;
  // Volatile keeps the compiler from turning the loop into one that stops at a difference.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace tunnel
