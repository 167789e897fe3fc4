/*
 * Passes each call straight to this module's own functions and keeps no state; for AES the size
 * checks are made inside AES128::ecbEncrypt, not here.
 */
#include "rfb/crypto/rfb_crypto_portable.h"

#include "rfb/crypto/aes128.h"
#include "rfb/crypto/des.h"
#include "rfb/crypto/md5.h"

namespace rfb {

platform::Bytes RFBCryptoPortable::md5(platform::ByteView data) const { return MD5::hash(data); }

platform::Bytes RFBCryptoPortable::aes128ECBEncrypt(platform::ByteView key, platform::ByteView data) const {
  return AES128::ecbEncrypt(key, data);
}

platform::Bytes RFBCryptoPortable::desECBEncrypt(platform::ByteView key, platform::ByteView data) const {
  return DES::ecbEncrypt(key, data);
}

}  // namespace rfb
