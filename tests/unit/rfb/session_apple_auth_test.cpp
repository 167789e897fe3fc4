// Apple Diffie-Hellman authentication against a scripted server that does its own half of
// the agreement with OpenSSL: it decrypts the credentials the client sent and checks them.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <memory>

#include "session_harness.h"

namespace {

using namespace session_testing;
using rfb::RFBEvent;

using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Number number(const Bytes& bytes) { return Number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_free); }
// Writes the number big-endian with leading zeros up to `length`: 32 in two bytes is 00 20. A
// plain conversion would drop the zeros and shift the fields behind it.
Bytes padded(const BIGNUM* value, std::size_t length) {
  Bytes out(length);
  BN_bn2binpad(value, out.data(), static_cast<int>(length));
  return out;
}
// Computes base^exponent mod modulus, as wide as the modulus. The width matters because the shared
// secret is hashed as bytes, so a missing leading zero would give a different key.
Bytes power(const Bytes& base, const Bytes& exponent, const Bytes& modulus) {
  Number result(BN_new(), BN_free);
  const auto context = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>(BN_CTX_new(), BN_CTX_free);
  // The temporary numbers live until the end of this statement, so the raw pointers stay valid for
  // the whole call.
  BN_mod_exp(result.get(), number(base).get(), number(exponent).get(), number(modulus).get(), context.get());
  return padded(result.get(), modulus.size());
}
Bytes random(std::size_t length) {
  Bytes out(length);
  RAND_bytes(out.data(), static_cast<int>(length));
  return out;
}
// Decrypts with AES-128 in ECB mode, so `key` must hold 16 bytes, the size of an MD5 digest. The
// output has one spare block because OpenSSL may ask for that room while decrypting.
Bytes decryptBlock(const Bytes& key, const Bytes& ciphertext) {
  Bytes plain(ciphertext.size() + 16);
  int written = 0, last = 0;
  auto* context = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // The credentials fill whole blocks without padding. With padding left on, the final step would
  // check and strip the last bytes.
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_DecryptUpdate(context, plain.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size()));
  EVP_DecryptFinal_ex(context, plain.data() + written, &last);
  EVP_CIPHER_CTX_free(context);
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}
// Reads one 64-byte slot up to its first zero byte, or all 64 bytes if there is none; what follows
// the zero is not looked at. The block must reach at least to at + 64.
std::string field(const Bytes& block, std::size_t at) {
  std::string out;
  for (std::size_t i = at; i < at + 64 && block[i] != 0; ++i) out.push_back(static_cast<char>(block[i]));
  return out;
}

// Plays the server up to the security result; returns the user name and password it
// decrypted.
std::pair<std::string, std::string> serveAppleAuthentication(SessionHarness& h, std::size_t length) {
  h.server.send("RFB 003.008\n");
  h.server.receive(12);
  // Offers two types, 1 and 30. The client has to pick 30, because the sessions that use this
  // helper start with a user name.
  h.server.send(Bytes{2, 1, 30});
  EXPECT_EQ(h.server.receive(1), Bytes{30});
  // Any odd modulus serves the algebra of the agreement; no prime is needed for the check.
  auto prime = random(length);
  prime.back() |= 1;
  // Forces a one-byte modulus to at least 129. Otherwise the random byte could give modulus 1,
  // where each power is 0 and the agreement proves nothing.
  if (length == 1) prime[0] |= 0x81;
  const Bytes generator{0, 2};
  const auto serverPrivate = random(length);
  const auto serverPublic = power(generator, serverPrivate, prime);
  // The offer is the two-byte generator, a 16-bit length, the modulus and the server's public key,
  // the last two `length` bytes each: 260 bytes in all for a length of 128.
  Bytes offer = generator;
  put16(offer, static_cast<unsigned>(length));
  offer.insert(offer.end(), prime.begin(), prime.end());
  offer.insert(offer.end(), serverPublic.begin(), serverPublic.end());
  h.server.send(offer);

  // An 8192-bit exponentiation takes a while in a sanitizer build.
  const auto answer = h.server.receive(128 + length, std::chrono::seconds(120));
  EXPECT_EQ(h.server.writeSizes().back(), 128 + length) << "one write";
  const Bytes ciphertext(answer.begin(), answer.begin() + 128);
  const Bytes clientPublic(answer.begin() + 128, answer.end());
  // Both sides reach the same value, since (g^c)^s equals (g^s)^c modulo the same number. Its MD5
  // digest is the AES key, so a mistake in the client's half shows up as unreadable credentials.
  const auto shared = power(clientPublic, serverPrivate, prime);
  Bytes key(MD5_DIGEST_LENGTH);
  EVP_Digest(shared.data(), shared.size(), key.data(), nullptr, EVP_md5(), nullptr);
  const auto block = decryptBlock(key, ciphertext);
  // The decrypted 128 bytes hold two slots, the user name at 0 and the password at 64.
  return {field(block, 0), field(block, 64)};
}

// The lengths are in bytes and the log line is in bits: 1, 128 and 1024 give 8, 1024 and 8192. The
// last is the largest length accepted, as 1025 is refused below.
TEST(SessionAppleAuthentication, AgreesOnTheKeyForModuliOfEverySize) {
  for (const std::size_t length : {1u, 128u, 1024u}) {
    SCOPED_TRACE(length);
    SessionHarness h;
    h.start({"alice", "open sesame", false, std::nullopt});
    const auto [user, password] = serveAppleAuthentication(h, length);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "open sesame");
    h.server.send(u32(0));
    EXPECT_EQ(h.server.receive(1), Bytes{0}) << "ClientInit follows the accepted login";
    EXPECT_TRUE(h.logged("Apple auth " + std::to_string(8 * length) + "-bit Diffie-Hellman")) << h.seenText();
  }
}

TEST(SessionAppleAuthentication, WrongPasswordEndsWithTheServersReason) {
  SessionHarness h;
  h.start({"alice", "guess", false, std::nullopt});
  const auto [user, password] = serveAppleAuthentication(h, 128);
  ASSERT_NE(password, "open sesame");
  const std::string reason = "Wrong user name or password";
  // A non-zero result is followed by a 32-bit length and the reason, which must reach the user
  // without a prefix.
  h.server.send(concat({u32(1), u32(static_cast<std::uint32_t>(reason.size())), text(reason)}));
  EXPECT_EQ(h.failureText(), reason);
}

TEST(SessionAppleAuthentication, KeyLengthsOutsideTheRangeAreRefused) {
  for (const unsigned length : {0u, 1025u}) {
    SessionHarness h;
    h.start({"alice", "pw", false, std::nullopt});
    h.server.send("RFB 003.008\n");
    h.server.send(Bytes{1, 30});
    Bytes offer{0, 2};
    put16(offer, length);
    // The offer ends right after the length, so the client must refuse on that field alone,
    // without waiting for a modulus.
    h.server.send(offer);
    EXPECT_EQ(h.failureText(), "Apple auth key length " + std::to_string(length));
  }
}

// With the private key fixed at 5, two separate sessions must send identical answers. The
// comparison includes the encrypted credentials, so any filler in that block must repeat as well.
TEST(SessionAppleAuthentication, AFixedPrivateKeyGivesTheSameAnswer) {
  Bytes answers[2];
  for (auto& answer : answers) {
    SessionHarness h;
    h.start({"alice", "pw", false, Bytes{0x05}});
    h.server.send("RFB 003.008\n");
    h.server.send(Bytes{1, 30});
    // Generator 2, length 2, modulus 0x03E9 (1001) and server public key 0x0017 (23).
    h.server.send(Bytes{0, 2, 0, 2, 0x03, 0xE9, 0x00, 0x17});
    // Skips the 12-byte version reply and the chosen type, leaving the 128 encrypted bytes and the
    // two-byte public key.
    h.server.receive(13);
    answer = h.server.receive(130);
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(Bytes(answers[0].begin() + 128, answers[0].end()), (Bytes{0x00, 0x20})) << "2^5 mod 1001";
}

}  // namespace
