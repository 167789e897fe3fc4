// The portable ciphers and MD5 against OpenSSL, and the native modular exponentiation
// against BN_mod_exp, on random inputs. The suite runs a quick share; a long run takes
// ZEZ_CROSSCHECK_CASES=100000 (and ZEZ_CROSSCHECK_SEED to vary the inputs).

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "rfb/crypto/rfb_crypto_portable.h"
#include "rfb/crypto/rfb_crypto_system.h"
#include "rfb/native/modexp.h"
#include "support/hex.h"

namespace {

using platform::Bytes;
using testing_support::toHex;

std::size_t cases(std::size_t quick) {
  const char* value = std::getenv("ZEZ_CROSSCHECK_CASES");
  return value ? std::strtoull(value, nullptr, 10) : quick;
}

std::mt19937_64 generator() {
  const char* value = std::getenv("ZEZ_CROSSCHECK_SEED");
  return std::mt19937_64(value ? std::strtoull(value, nullptr, 10) : 20240601);
}

Bytes randomBytes(std::mt19937_64& random, std::size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

std::size_t uniform(std::mt19937_64& random, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

TEST(CryptoCrossCheck, PortableCiphersAndMd5MatchOpenSSL) {
  const rfb::RFBCryptoSystem system;
  const rfb::RFBCryptoPortable portable;
  auto random = generator();
  const std::size_t n = cases(3000);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto aesKey = randomBytes(random, 16);
    const auto aesData = randomBytes(random, 16 * uniform(random, 0, 4));
    const auto desKey = randomBytes(random, 8);
    const auto desData = randomBytes(random, 8 * uniform(random, 0, 4));
    // Lengths around every padding boundary of the first blocks, and now and then longer.
    const auto md5Data = randomBytes(random, i % 16 == 0 ? uniform(random, 0, 5000) : uniform(random, 0, 200));
    if (portable.aes128ECBEncrypt(aesKey, aesData) != system.aes128ECBEncrypt(aesKey, aesData)) {
      ++mismatches;
      ADD_FAILURE() << "AES key " << toHex(aesKey) << " data " << toHex(aesData);
    }
    if (portable.desECBEncrypt(desKey, desData) != system.desECBEncrypt(desKey, desData)) {
      ++mismatches;
      ADD_FAILURE() << "DES key " << toHex(desKey) << " data " << toHex(desData);
    }
    if (portable.md5(md5Data) != system.md5(md5Data)) {
      ++mismatches;
      ADD_FAILURE() << "MD5 of " << md5Data.size() << " bytes " << toHex(md5Data);
    }
    if (mismatches > 10) break;
  }
  std::printf("%zu cases of AES-128, DES and MD5: %zu mismatches\n", n, mismatches);
  EXPECT_EQ(mismatches, 0u);
}

struct BigNumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct BigNumContextFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using BigNum = std::unique_ptr<BIGNUM, BigNumFree>;

BigNum fromBytes(const Bytes& bytes) { return BigNum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// Whether ccrypto_modexp agrees with BN_mod_exp; a disagreement is reported with its inputs.
bool agreesWithBnModExp(const Bytes& modulus, const Bytes& base, const Bytes& exponent, BN_CTX* context) {
  Bytes ours(modulus.size(), 0xAA);
  EXPECT_EQ(ccrypto_modexp(base.data(), base.size(), exponent.data(), exponent.size(), modulus.data(), modulus.size(),
                           ours.data()),
            0);
  BigNum expected(BN_new());
  EXPECT_EQ(BN_mod_exp(expected.get(), fromBytes(base).get(), fromBytes(exponent).get(), fromBytes(modulus).get(),
                       context),
            1);
  Bytes theirs(modulus.size());
  EXPECT_EQ(BN_bn2binpad(expected.get(), theirs.data(), static_cast<int>(theirs.size())),
            static_cast<int>(theirs.size()));
  if (ours == theirs) return true;
  ADD_FAILURE() << "modulus " << toHex(modulus) << "\nbase " << toHex(base) << "\nexponent " << toHex(exponent);
  return false;
}

TEST(CryptoCrossCheck, ModExpMatchesBnModExp) {
  auto random = generator();
  const std::unique_ptr<BN_CTX, BigNumContextFree> context(BN_CTX_new());
  const std::size_t n = cases(300);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t length = uniform(random, 1, 1024);
    Bytes modulus = randomBytes(random, length);
    modulus.back() |= 1;
    // Leading zero bytes now and then, up to an all-zero head in front of a 1.
    if (i % 8 == 0) {
      const std::size_t zeros = uniform(random, 1, length);
      std::fill(modulus.begin(), modulus.begin() + static_cast<std::ptrdiff_t>(zeros - 1), 0);
      if (i % 64 == 0) std::fill(modulus.begin(), modulus.end() - 1, 0);
    }
    const Bytes base = randomBytes(random, uniform(random, 0, length + 8));
    // Mostly short exponents, which keep the run quick at every modulus size; now and then one
    // as long as the modulus, as the Diffie-Hellman exchange uses.
    const std::size_t exponentLength = i % 50 == 0 ? uniform(random, 0, length) : uniform(random, 0, 12);
    Bytes exponent = randomBytes(random, exponentLength);
    if (i % 37 == 0) std::fill(exponent.begin(), exponent.end(), 0);

    if (!agreesWithBnModExp(modulus, base, exponent, context.get()) && ++mismatches > 3) break;
  }
  std::printf("%zu cases of modular exponentiation: %zu mismatches\n", n, mismatches);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace

// The 512- and 1024-bit moduli take code of their own: every modulus length that lands on
// 8 or 16 limbs, also behind leading zero bytes, with exponents as long as the modulus and
// the bases at the edges.
TEST(CryptoCrossCheck, FixedSizeModuliMatchBnModExp) {
  auto random = generator();
  const std::unique_ptr<BN_CTX, BigNumContextFree> context(BN_CTX_new());
  std::size_t mismatches = 0;
  for (const std::size_t significant : {57, 61, 64, 121, 126, 128}) {
    for (std::size_t i = 0; i < 24; ++i) {
      const std::size_t zeros = i % 4 == 3 ? uniform(random, 1, 9) : 0;
      Bytes modulus(zeros, 0);
      const Bytes digits = randomBytes(random, significant);
      modulus.insert(modulus.end(), digits.begin(), digits.end());
      modulus[zeros] |= i % 2 == 0 ? 0x80 : 0x01;
      modulus.back() |= 1;
      Bytes base;
      switch (i % 6) {
        case 0: base = {}; break;
        case 1: base = {1}; break;
        case 2: base = modulus; base.back() -= 1; break;  // N - 1
        case 3: base = randomBytes(random, modulus.size() + 8); break;
        default: base = randomBytes(random, modulus.size()); break;
      }
      const Bytes exponent = randomBytes(random, uniform(random, 1, modulus.size()));
      if (!agreesWithBnModExp(modulus, base, exponent, context.get())) ++mismatches;
    }
    ASSERT_EQ(mismatches, 0u) << significant << " significant bytes";
  }
}
