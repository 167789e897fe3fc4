#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunnel/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView datagram(data, size);
  const bool stun = tunnel::STUN::isSTUN(datagram);
  if (const auto response = tunnel::STUN::parseResponse(datagram)) {
    // Only a success response parses, and its transaction is the one in the header.
    if (!stun || size < 20 || data[0] != 0x01 || data[1] != 0x01) std::abort();
    for (std::size_t i = 0; i < 12; ++i) {
      if (response->transaction[i] != data[8 + i]) std::abort();
    }
    (void)response->address.description();
  }
  return 0;
}
