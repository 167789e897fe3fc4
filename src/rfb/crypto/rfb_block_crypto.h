#pragma once

// The primitives RFB authentication needs, behind one small interface with two providers:
// the system's own cryptography library and the portable implementations of this module.
// Only encryption exists. The size rules are preconditions: a provider stops the program
// rather than return a wrong result.

#include <memory>

#include "platform/bytes.h"

namespace rfb {

class RFBBlockCrypto {
 public:
  virtual ~RFBBlockCrypto() = default;

  // The 16-byte MD5 digest of any bytes.
  virtual platform::Bytes md5(platform::ByteView data) const = 0;
  // A 16-byte key; data a multiple of 16 bytes (0 allowed), every block encrypted on its own.
  virtual platform::Bytes aes128ECBEncrypt(platform::ByteView key, platform::ByteView data) const = 0;
  // An 8-byte key (parity bits ignored); data a multiple of 8 bytes (0 allowed).
  virtual platform::Bytes desECBEncrypt(platform::ByteView key, platform::ByteView data) const = 0;
};

namespace RFBCrypto {

// The provider every session uses: the system's library.
std::unique_ptr<RFBBlockCrypto> makeDefault();

}  // namespace RFBCrypto
}  // namespace rfb
