// Single DES is not in OpenSSL 3's default provider; its low-level calls still work without
// loading the legacy provider, so they are used here despite their deprecation.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "rfb/crypto/rfb_crypto_system.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

#include "rfb/precondition.h"

namespace rfb {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

namespace RFBCrypto {

std::unique_ptr<RFBBlockCrypto> makeDefault() { return std::make_unique<RFBCryptoSystem>(); }

}  // namespace RFBCrypto

platform::Bytes RFBCryptoSystem::md5(platform::ByteView data) const {
  platform::Bytes digest(16);
  unsigned int length = 0;
  require(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) == 1 && length == 16,
          "the system's MD5 failed");
  return digest;
}

platform::Bytes RFBCryptoSystem::aes128ECBEncrypt(platform::ByteView key, platform::ByteView data) const {
  require(key.size() == 16, "AES-128 key is not 16 bytes");
  require(data.size() % 16 == 0, "AES data is not a multiple of 16 bytes");
  platform::Bytes out(data.size());
  if (data.empty()) return out;
  const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  require(context && EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1,
          "the system's AES-128 could not start");
  // OpenSSL counts in int: hand large inputs over in whole blocks below that.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min(kChunk, data.size() - done);
    int written = 0;
    require(EVP_EncryptUpdate(context.get(), out.data() + done, &written, data.data() + done, static_cast<int>(n)) == 1 &&
                static_cast<std::size_t>(written) == n,
            "the system's AES-128 failed");
    done += n;
  }
  int tail = 0;
  require(EVP_EncryptFinal_ex(context.get(), out.data() + done, &tail) == 1 && tail == 0, "the system's AES-128 failed");
  return out;
}

platform::Bytes RFBCryptoSystem::desECBEncrypt(platform::ByteView key, platform::ByteView data) const {
  require(key.size() == 8, "DES key is not 8 bytes");
  require(data.size() % 8 == 0, "DES data is not a multiple of 8 bytes");
  platform::Bytes out(data.size());
  DES_cblock keyBlock;
  std::memcpy(keyBlock, key.data(), 8);
  DES_key_schedule schedule;
  // Unchecked: parity bits are ignored, and weak keys are as valid as any to a VNC server.
  DES_set_key_unchecked(&keyBlock, &schedule);
  for (std::size_t at = 0; at < data.size(); at += 8) {
    DES_cblock in;
    DES_cblock result;
    std::memcpy(in, data.data() + at, 8);
    DES_ecb_encrypt(&in, &result, &schedule, DES_ENCRYPT);
    std::memcpy(out.data() + at, result, 8);
  }
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return out;
}

}  // namespace rfb
