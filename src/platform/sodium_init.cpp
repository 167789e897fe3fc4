/*
 * Runs sodium_init through a static local's thread-safe initialisation and aborts the process if
 * it fails.
 */
#include "platform/sodium_init.h"

#include <sodium.h>

#include <cstdlib>

namespace platform {

void ensureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace platform
