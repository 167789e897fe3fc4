#pragma once

// RFBBlockCrypto over this module's own AES-128, DES and MD5, which use no library.

#include "rfb/crypto/rfb_block_crypto.h"

namespace rfb {

class RFBCryptoPortable final : public RFBBlockCrypto {
 public:
  platform::Bytes md5(platform::ByteView data) const override;
  platform::Bytes aes128ECBEncrypt(platform::ByteView key, platform::ByteView data) const override;
  platform::Bytes desECBEncrypt(platform::ByteView key, platform::ByteView data) const override;
};

}  // namespace rfb
