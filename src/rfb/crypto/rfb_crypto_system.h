/*
 * Declares a provider without data members: each call gets its key and data as arguments, so
 * nothing carries over between calls.
 */
#pragma once

// RFBBlockCrypto over OpenSSL's libcrypto.

#include "rfb/crypto/rfb_block_crypto.h"

namespace rfb {

class RFBCryptoSystem final : public RFBBlockCrypto {
 public:
  platform::Bytes md5(platform::ByteView data) const override;
  platform::Bytes aes128ECBEncrypt(platform::ByteView key, platform::ByteView data) const override;
  platform::Bytes desECBEncrypt(platform::ByteView key, platform::ByteView data) const override;
};

}  // namespace rfb
