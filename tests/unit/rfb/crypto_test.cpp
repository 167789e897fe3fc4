/*
 * Runs the AES, DES and MD5 primitives, the two login schemes built on them and the modular
 * exponentiation against fixed answers. The parameterised suites repeat their cases for the system
 * and the portable provider, so both must give the same bytes. The login tests go from the
 * primitives up: a password or key material enters, a provider does the block work, and the result
 * is compared as lowercase hex. The remaining tests fix byte layout, padding and accepted ranges,
 * where bad numbers throw RFBError while wrong block or key sizes end the process.
 */
#include <gtest/gtest.h>

#include <string>

#include "rfb/auth/ard_authentication.h"
#include "rfb/auth/vnc_authentication.h"
#include "rfb/crypto/rfb_crypto_portable.h"
#include "rfb/crypto/rfb_crypto_system.h"
#include "rfb/crypto/rfb_mod_exp.h"
#include "rfb/rfb_error.h"
#include "support/hex.h"

namespace {

using platform::Bytes;
using platform::toBytes;
using rfb::RFBBlockCrypto;
using rfb::RFBError;
using testing_support::fromHex;
using testing_support::toHex;

class BothProviders : public testing::TestWithParam<const char*> {
 protected:
  // The two providers are function statics, so they are built on first use and the returned
  // reference stays valid for every test that asks for it.
  const RFBBlockCrypto& crypto() const {
    static const rfb::RFBCryptoSystem system;
    static const rfb::RFBCryptoPortable portable;
    // Wrapping the parameter in std::string compares text; comparing two const char* would compare
    // addresses. The cast gives both branches the common base type that the conditional operator
    // needs. A parameter other than "system" selects the portable provider.
    return std::string(GetParam()) == "system" ? static_cast<const RFBBlockCrypto&>(system) : portable;
  }
};

// The returned text becomes the last part of the test name, as in
// Crypto/BothProviders.AesFips197/system. GoogleTest accepts letters, digits and underscores
// there, and the names must be unique within the suite.
std::string providerName(const testing::TestParamInfo<const char*>& provider) { return provider.param; }

INSTANTIATE_TEST_SUITE_P(Crypto, BothProviders, testing::Values("system", "portable"), providerName);

TEST_P(BothProviders, AesFips197) {
  // The third row repeats one plaintext block and expects the same ciphertext block twice, which
  // chaining would break. The output is as long as the input: 32 bytes stay 32 and empty stays
  // empty, so no padding block may be appended.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // FIPS 197 appendix B and appendix C.1.
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      // Two blocks are encrypted on their own.
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f", "", ""},
  };
  for (const auto& [key, plain, cipher] : cases) {
    EXPECT_EQ(toHex(crypto().aes128ECBEncrypt(fromHex(key), fromHex(plain))), cipher) << plain;
  }
}

TEST_P(BothProviders, DesPublishedVectors) {
  // The key 0022446688aaccee is 0123456789abcdef with the lowest bit of each byte cleared, and it
  // must give the same ciphertext. The 24-byte row starts with the 8-byte row's result, which
  // shows that blocks are independent.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      // FIPS 81 appendix B, ECB mode: "Now is the time for all ".
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0123456789abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
       "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
      // Parity bits do not count.
      {"0022446688aaccee", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
      {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
      {"3000000000000000", "1000000000000001", "958e6e627a05557b"},
      {"1111111111111111", "1111111111111111", "f40379ab9e0ec533"},
      {"0123456789abcdef", "1111111111111111", "17668dfc7292532d"},
      {"fedcba9876543210", "0123456789abcdef", "ed39d950fa74bcc4"},
      {"0123456789abcdef", "", ""},
  };
  for (const auto& [key, plain, cipher] : cases) {
    EXPECT_EQ(toHex(crypto().desECBEncrypt(fromHex(key), fromHex(plain))), cipher) << key << " " << plain;
  }
}

TEST_P(BothProviders, Md5Rfc1321) {
  // The two longest texts cross MD5's 64-byte block. With 62 bytes, the padding byte and 8-byte
  // length no longer fit (62 + 1 + 8 = 71), so a second block is needed; 80 bytes fill one block
  // and leave 16 for the next.
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(toHex(crypto().md5(toBytes(text))), digest) << text;
}

TEST_P(BothProviders, VncResponses) {
  // A challenge of 16 bytes is two DES blocks, so the expected response is 16 bytes as well.
  const auto challenge = fromHex("000102030405060708090a0b0c0d0e0f");
  const std::pair<const char*, const char*> cases[] = {
      {"password", "b8fd0e4f3ef7d9a47130bc2e197f04e2"},
      {"secret", "eeb2d8ff7bcb6f5fcd08cd3c84be1995"},
      {"", "491e890de9ace932838a49792f2213f3"},
      // Only the first eight bytes count.
      {"password and more", "b8fd0e4f3ef7d9a47130bc2e197f04e2"},
  };
  for (const auto& [password, response] : cases) {
    EXPECT_EQ(toHex(rfb::VNCAuthentication::response(password, challenge, crypto())), response) << password;
  }
}

TEST_P(BothProviders, AppleKnownAnswer) {
  // In order: generator 2, prime 1001, server public value 23, private key 5, then user name and
  // password. Such small numbers let the exchange be checked by hand.
  const rfb::ARDAuthentication::Material material{fromHex("0002"), fromHex("03e9"), fromHex("0017"),
                                                  fromHex("05"),   "alice",         "open sesame"};
  const auto response = rfb::ARDAuthentication::derive(material, crypto());
  // 2^5 = 32 = 0x20, padded to the prime's two bytes. The shared secret is 23^5 mod 1001: 23^2 =
  // 529, 23^4 leaves 562, and 562 * 23 = 12926 leaves 914 = 0x0392.
  EXPECT_EQ(toHex(response.clientPublic), "0020");
  EXPECT_EQ(toHex(response.sharedSecret), "0392");
  EXPECT_EQ(toHex(response.aesKey), "a25fa286debd0a12ac342208497c81ef");
  // Fatal on purpose: the slices below read up to byte 128 and would run past a shorter buffer.
  ASSERT_EQ(response.ciphertext.size(), 128u);
  // Offsets 0 and 64 are where pack starts the user name and the password; 112 is the final
  // 16-byte block.
  const auto slice = [&](std::size_t at) { return toHex(platform::ByteView(response.ciphertext).subspan(at, 16)); };
  EXPECT_EQ(slice(0), "5ca62a4cd853944d742738d5e2135178");
  EXPECT_EQ(slice(64), "52a14f1782ce1b52a56e9106f9d40230");
  EXPECT_EQ(slice(112), "7e4619c98d1f5d11d598821db056ef99");
  // 128 bytes of ciphertext come first, then the client's public value at the prime's length, here
  // 2.
  ASSERT_EQ(response.wireBytes.size(), 130u);
  EXPECT_EQ(Bytes(response.wireBytes.begin(), response.wireBytes.begin() + 128), response.ciphertext);
  EXPECT_EQ(toHex(platform::ByteView(response.wireBytes).subspan(128)), "0020");
  // A fixed private key always gives the same bytes.
  EXPECT_EQ(rfb::ARDAuthentication::derive(material, crypto()), response);
}

TEST(VNCAuthentication, DesKey) {
  // 0x61 is 0110 0001, which read backwards is 1000 0110 = 0x86. VNC feeds password bytes to DES
  // in this mirrored form, so without the step no server would accept the response.
  EXPECT_EQ(rfb::VNCAuthentication::reverseBits(0x61), 0x86);
  EXPECT_EQ(rfb::VNCAuthentication::reverseBits(0x01), 0x80);
  EXPECT_EQ(rfb::VNCAuthentication::reverseBits(0xF0), 0x0F);
  // The key has 8 bytes whatever the password's length: "secret" fills six and the last two stay
  // zero. The cut counts bytes, not characters, so C3 A9 pairs become four C3 95 pairs.
  const std::pair<const char*, const char*> cases[] = {
      {"password", "0e7dfa3a84ddae60"},
      {"secret", "cea6c64ea62e0000"},
      {"", "0000000000000000"},
      {"a", "8600000000000000"},
      {"passwordXYZ", "0e7dfa3a84ddae60"},
      // Four two-byte characters fill the key; the fifth does not count.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "c395c395c395c395"},
  };
  for (const auto& [password, key] : cases) {
    const auto k = rfb::VNCAuthentication::desKey(password);
    EXPECT_EQ(toHex(k), key) << password;
  }
}

TEST(ARDAuthentication, PackCutsAtWholeCharacters) {
  const std::string seventy(70, 'u');
  auto block = rfb::ARDAuthentication::pack(seventy, "pw");
  ASSERT_EQ(block.size(), 128u);
  // A field has 64 bytes and keeps a zero at its end, so 63 of the 70 letters survive. The
  // password begins at byte 64 regardless of the user name's length.
  EXPECT_EQ(std::string(block.begin(), block.begin() + 63), std::string(63, 'u'));
  EXPECT_EQ(block[63], 0);
  EXPECT_EQ(std::string(block.begin() + 64, block.begin() + 66), "pw");
  EXPECT_TRUE(std::all_of(block.begin() + 66, block.end(), [](auto b) { return b == 0; }));

  // 62 ASCII bytes, then a two-byte character that would end at byte 64: it is left out,
  // and so is the ASCII letter after it that would still fit.
  const std::string user = std::string(62, 'v') + "\xC3\xA9" + "w";
  block = rfb::ARDAuthentication::pack(user, "");
  EXPECT_EQ(std::string(block.begin(), block.begin() + 62), std::string(62, 'v'));
  EXPECT_TRUE(std::all_of(block.begin() + 62, block.end(), [](auto b) { return b == 0; }));

  // e + combining accent is one character of three bytes: cut as a whole.
  const std::string password = std::string(61, 'p') + "e\xCC\x81";
  block = rfb::ARDAuthentication::pack("", password);
  // The password field starts at 64, so 61 letters end at byte 124. The plain "e" would fit alone
  // at 125; a zero there shows that it was not separated from its accent.
  EXPECT_EQ(std::string(block.begin() + 64, block.begin() + 125), std::string(61, 'p'));
  EXPECT_EQ(block[125], 0);
  EXPECT_EQ(block[127], 0);
}

TEST(ARDAuthentication, DeriveRejectsBadPrimes) {
  const rfb::RFBCryptoPortable crypto;
  // Generator 2 and private key 5 stay fixed, so the cases vary just the prime and the server's
  // public value.
  const auto material = [](Bytes prime, Bytes serverPublic) {
    return rfb::ARDAuthentication::Material{{0, 2}, std::move(prime), std::move(serverPublic), {5}, "", ""};
  };
  // The checks run in order. Two empty values have equal lengths yet report a length error, and an
  // odd 1025-byte prime gets the Apple size message, not the one from the exponentiation. 0x03E8
  // is 1000, an even modulus, and gets through to that later check.
  const std::pair<rfb::ARDAuthentication::Material, const char*> cases[] = {
      {material({}, {}), "Apple auth key length does not match the prime"},
      {material({0x03, 0xE9}, {0x17}), "Apple auth key length does not match the prime"},
      {material(Bytes(1025, 0xFF), Bytes(1025, 1)), "Apple auth prime is larger than 1024 bytes"},
      {material({0x03, 0xE8}, {0x00, 0x17}), "Diffie-Hellman modulus must be an odd integer of at most 1024 bytes"},
  };
  for (const auto& [m, text] : cases) {
    try {
      rfb::ARDAuthentication::derive(m, crypto);
      ADD_FAILURE() << "accepted " << text;
    } catch (const RFBError& error) {
      EXPECT_EQ(error, RFBError::protocolError(text));
    }
  }
  // Key lengths 1 and 1024 are fine.
  EXPECT_EQ(rfb::ARDAuthentication::derive(material({0x07}, {0x03}), crypto).wireBytes.size(), 129u);
  EXPECT_EQ(rfb::ARDAuthentication::derive(material(Bytes(1024, 0xFF), Bytes(1024, 3)), crypto).wireBytes.size(), 1152u);
}

// Zero and negative lengths give an empty key instead of an error. Without the fix-up, 4000
// one-byte draws would all miss zero with a chance of about 1.6 in 10 million, so the loop is a
// dependable check.
TEST(ARDAuthentication, RandomPrivateKey) {
  EXPECT_TRUE(rfb::ARDAuthentication::randomPrivateKey(0).empty());
  EXPECT_TRUE(rfb::ARDAuthentication::randomPrivateKey(-5).empty());
  EXPECT_EQ(rfb::ARDAuthentication::randomPrivateKey(128).size(), 128u);
  EXPECT_NE(rfb::ARDAuthentication::randomPrivateKey(16), rfb::ARDAuthentication::randomPrivateKey(16));
  // One in 256 one-byte draws is zero before the fix-up; none may come out.
  for (int i = 0; i < 4000; ++i) ASSERT_NE(rfb::ARDAuthentication::randomPrivateKey(1), Bytes{0});
}

TEST(RFBModExp, EdgeCases) {
  // Columns are base, exponent, modulus and result. The result has exactly the modulus's byte
  // length, leading zeros included. 0x03e8 is 1000, or -1 modulo 1001, so its square is 1 and its
  // cube is 1000 again. The last row has an 80-bit modulus, which does not fit one 64-bit word.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"02", "0a", "03e9", "0017"},          // 2^10 mod 1001 = 23
      {"02", "0a", "000003e9", "00000017"},  // leading zeros of the modulus stay in the result
      {"03ea", "01", "03e9", "0001"},        // the base is reduced first
      {"05", "", "03e9", "0001"},            // x^0 = 1
      {"05", "0000", "03e9", "0001"},
      {"", "", "0001", "0000"},              // ... but 0 modulo 1
      {"05", "00", "01", "00"},
      {"05", "07", "01", "00"},
      {"", "07", "03e9", "0000"},            // an empty base is 0
      {"00", "00", "03e9", "0001"},          // 0^0 = 1
      {"03e8", "02", "03e9", "0001"},        // (-1)^2
      {"03e8", "03", "03e9", "03e8"},
      {"ffffffffffffffffff", "ffff", "ffffffffffffffffffff", "e07892343a77c4724ea8"},
  };
  for (const auto& [base, exponent, modulus, result] : cases) {
    EXPECT_EQ(toHex(rfb::RFBModExp::pow(fromHex(base), fromHex(exponent), fromHex(modulus))), result)
        << base << "^" << exponent << " mod " << modulus;
  }
}

TEST(RFBModExp, RejectsUnusableModuli) {
  // A single zero byte is not an empty modulus: it counts as even and gets the other message.
  const std::pair<Bytes, const char*> cases[] = {
      {{}, "Empty Diffie-Hellman modulus"},
      {fromHex("03e8"), "Diffie-Hellman modulus must be an odd integer of at most 1024 bytes"},
      {fromHex("00"), "Diffie-Hellman modulus must be an odd integer of at most 1024 bytes"},
      {Bytes(1025, 0xFF), "Diffie-Hellman modulus must be an odd integer of at most 1024 bytes"},
  };
  for (const auto& [modulus, text] : cases) {
    try {
      rfb::RFBModExp::pow(fromHex("02"), fromHex("03"), modulus);
      ADD_FAILURE() << "accepted " << toHex(modulus);
    } catch (const RFBError& error) {
      EXPECT_EQ(error, RFBError::protocolError(text));
    }
  }
  // 2^3 = 8 leaves 1 modulo 7. With the 1024-byte modulus the result is the small number 8, still
  // padded to full length.
  EXPECT_EQ(rfb::RFBModExp::pow(fromHex("02"), fromHex("03"), fromHex("07")), fromHex("01"));
  EXPECT_EQ(rfb::RFBModExp::pow(fromHex("02"), fromHex("03"), Bytes(1024, 0xFF)).size(), 1024u);
}

using CryptoPreconditionsDeathTest = BothProviders;

// TEST_P registers its cases under the alias's name, so the alias needs its own instantiation.
// GoogleTest runs suites whose names end in DeathTest before the others.
INSTANTIATE_TEST_SUITE_P(Crypto, CryptoPreconditionsDeathTest, testing::Values("system", "portable"), providerName);

TEST_P(CryptoPreconditionsDeathTest, WrongSizesStopTheProgram) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each call has one wrong size and one valid size, so the message matched on stderr can be
  // traced to a single check.
  EXPECT_DEATH(crypto().aes128ECBEncrypt(Bytes(15), Bytes(16)), "AES-128 key is not 16 bytes");
  EXPECT_DEATH(crypto().aes128ECBEncrypt(Bytes(16), Bytes(17)), "multiple of 16");
  EXPECT_DEATH(crypto().desECBEncrypt(Bytes(9), Bytes(8)), "DES key is not 8 bytes");
  EXPECT_DEATH(crypto().desECBEncrypt(Bytes(8), Bytes(4)), "multiple of 8");
}

}  // namespace
