// Published vectors through our wrappers: they catch swapped arguments, a seed taken for a
// 64-byte secret key, or a tag in the wrong place.

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "support/hex.h"

namespace {

using platform::Bytes;
using testing_support::fromHex;
using testing_support::toHex;
namespace crypto = platform::crypto;

// RFC 8032 section 7.1, tests 1 to 3.
TEST(CryptoVectors, Ed25519) {
  // All four fields are hex. The results are compared with them as text, so new cases need
  // lowercase digits and no separators.
  struct Case {
    // A seed is 32 bytes, 64 hex digits. The public key is derived from it and is not part of it.
    const char* seed;
    const char* publicKey;
    // The first case has an empty message. "72" decodes to the single byte 0x72, not to two
    // characters.
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const Bytes seed = fromHex(c.seed), message = fromHex(c.message), signature = fromHex(c.signature);
    EXPECT_EQ(toHex(crypto::ed25519PublicKey(seed)), c.publicKey);
    // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so
    // the output can be compared whole.
    EXPECT_EQ(toHex(crypto::ed25519Sign(seed, message)), c.signature);
    // The published signature is verified, not the one just made, so an error shared by signing
    // and verifying can't hide itself.
    EXPECT_TRUE(crypto::ed25519Verify(fromHex(c.publicKey), signature, message));
    // Appending a byte, instead of flipping one, also alters the empty message, which has no byte
    // to flip.
    Bytes altered = message;
    altered.push_back(0);
    EXPECT_FALSE(crypto::ed25519Verify(fromHex(c.publicKey), signature, altered));
  }
}

// RFC 7748 section 6.1.
TEST(CryptoVectors, X25519) {
  // The scalars are given unclamped: the first byte here, 0x77, has its low three bits set, and
  // X25519 clears them (0x70) before multiplying.
  const Bytes alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(toHex(crypto::x25519PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(crypto::x25519PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Own private key first, the other side's public key second. Both directions must reach the same
  // raw secret, with no hash applied to it.
  EXPECT_EQ(toHex(crypto::x25519(alice, crypto::x25519PublicKey(bob))), shared);
  EXPECT_EQ(toHex(crypto::x25519(bob, crypto::x25519PublicKey(alice))), shared);
  // A low-order point gives an all-zero secret, which the wrapper refuses.
  EXPECT_THROW(crypto::x25519(alice, Bytes(32, 0)), crypto::CryptoError);
}

// RFC 8439 section 2.8.2.
TEST(CryptoVectors, ChaCha20Poly1305) {
  // The key counts up from 0x80 to 0x9f, which makes 32 bytes.
  Bytes key;
  for (int i = 0x80; i < 0xa0; ++i) key.push_back(static_cast<std::uint8_t>(i));
  // Twelve bytes: the four-byte constant 07000000, then the eight-byte IV 40 to 47.
  const Bytes nonce = fromHex("070000004041424344454647");
  const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  // The text is 114 bytes, so it fills one 64-byte ChaCha20 block and 50 bytes of a second, which
  // covers a partial last block.
  const Bytes plaintext = platform::toBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
  // Ciphertext in pieces of 56, 56 and 2 bytes, then the 16-byte tag: 130 bytes. The associated
  // data is authenticated but does not appear in the output.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
      "6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  const Bytes sealed = crypto::aeadSeal(key, nonce, plaintext, aad);
  EXPECT_EQ(toHex(sealed), expected);
  EXPECT_EQ(crypto::aeadOpen(key, nonce, sealed, aad), plaintext);

  Bytes inPlace = plaintext;
  // The buffer must have room for the tag behind the text. The spans are taken after this call,
  // since resizing may move the storage.
  inPlace.resize(plaintext.size() + crypto::kTagSize);
  // The output is the whole buffer and the input its first 114 bytes, so both start at the same
  // address and the text is overwritten.
  crypto::aeadSealInto(inPlace, key, nonce, std::span(inPlace).first(plaintext.size()), aad);
  EXPECT_EQ(toHex(inPlace), expected);
  // Opening takes all 130 bytes and writes 114 back over them. The result is asserted because the
  // comparison below means nothing if opening failed.
  ASSERT_TRUE(crypto::aeadOpenInto(std::span(inPlace).first(plaintext.size()), key, nonce, inPlace, aad));
  EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<std::ptrdiff_t>(plaintext.size())), plaintext);

  Bytes tampered = sealed;
  // The tag comes last, so this flips one bit of the tag and leaves the ciphertext intact.
  tampered.back() ^= 1;
  EXPECT_FALSE(crypto::aeadOpen(key, nonce, tampered, aad));
  EXPECT_FALSE(crypto::aeadOpen(key, nonce, sealed, fromHex("50")));
  // Fifteen bytes can't even hold a tag; subtracting 16 from that length as an unsigned number
  // would wrap round.
  EXPECT_FALSE(crypto::aeadOpen(key, nonce, Bytes(15), aad));
}

// RFC 4231 test cases 1 to 4, 6 and 7 (case 5 truncates the output).
TEST(CryptoVectors, HmacSha256) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  Bytes counting;
  // The bytes 0x01 to 0x19, 25 in all.
  for (int i = 1; i <= 25; ++i) counting.push_back(static_cast<std::uint8_t>(i));
  // The 20-, 4- and 25-byte keys are shorter than SHA-256's 64-byte block and get padded with
  // zeros. The 131-byte keys are longer, so HMAC first hashes them to 32 bytes.
  const Case cases[] = {
      {Bytes(20, 0x0b), platform::toBytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {platform::toBytes("Jefe"), platform::toBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), platform::toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       platform::toBytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
                         "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(crypto::hmacSha256(c.key, c.data)), c.mac);
}

TEST(CryptoVectors, Sha256) {
  EXPECT_EQ(toHex(crypto::sha256(platform::view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the digest of "abc": where the input is split between
  // updates must not matter.
  crypto::Sha256 incremental;
  incremental.update(platform::view("a"));
  incremental.update(platform::view("bc"));
  EXPECT_EQ(toHex(incremental.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
