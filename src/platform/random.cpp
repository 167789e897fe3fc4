/*
 * Draws bytes and integers from libsodium, each path making sure that the library is initialised
 * before the first draw.
 */
#include "platform/random.h"

#include <sodium.h>

#include "platform/sodium_init.h"

namespace platform {

void randomFill(std::span<std::uint8_t> out) {
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

Bytes randomBytes(std::size_t count) {
  Bytes out(count);
  randomFill(out);
  return out;
}

std::uint32_t randomU32() {
  ensureSodium();
  return randombytes_random();
}

std::uint32_t randomUniform(std::uint32_t upperBound) {
  ensureSodium();
  // randombytes_uniform avoids the bias that a plain modulo would give.
  return upperBound == 0 ? 0 : randombytes_uniform(upperBound);
}

}  // namespace platform
