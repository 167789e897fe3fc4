/*
 * Rejects an empty modulus itself, leaves the arithmetic to ccrypto_modexp, and turns any nonzero
 * status from it into a protocol error. The output is sized beforehand because the C function
 * writes through a bare pointer.
 */
#include "rfb/crypto/rfb_mod_exp.h"

#include "rfb/native/modexp.h"
#include "rfb/rfb_error.h"

namespace rfb::RFBModExp {

platform::Bytes pow(platform::ByteView base, platform::ByteView exponent, platform::ByteView modulus) {
  if (modulus.empty()) throw RFBError::protocolError("Empty Diffie-Hellman modulus");
  platform::Bytes out(modulus.size());
  if (ccrypto_modexp(base.data(), base.size(), exponent.data(), exponent.size(), modulus.data(), modulus.size(),
                     out.data()) != 0) {
    throw RFBError::protocolError("Diffie-Hellman modulus must be an odd integer of at most 1024 bytes");
  }
  return out;
}

}  // namespace rfb::RFBModExp
