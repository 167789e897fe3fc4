/*
 * Maps each pairing-code failure to a string literal, so what() allocates nothing and its result
 * never dangles.
 */
#include "tunnel/signaling/pairing_code_error.h"

namespace tunnel {

const char* PairingCodeError::what() const noexcept {
  switch (case_) {
    case Case::unavailable: return "unavailable";
    case Case::invalidOrExpired: return "invalidOrExpired";
    case Case::rateLimited: return "rateLimited";
  }
  return "";
}

}  // namespace tunnel
