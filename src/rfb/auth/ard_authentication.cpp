/*
 * Computes the client's side of the key agreement and encrypts the credentials under the key it
 * yields. derive() checks the lengths, raises the generator and the server's key to the private
 * exponent, hashes the shared secret into the AES key and encrypts the block that pack() lays out.
 * randomPrivateKey() makes an exponent fit for Material::clientPrivate; nothing is kept between
 * calls.
 */
#include "rfb/auth/ard_authentication.h"

#include <algorithm>

#include "platform/random.h"
#include "rfb/crypto/rfb_mod_exp.h"
#include "rfb/rfb_error.h"
#include "rfb/text_characters.h"

namespace rfb::ARDAuthentication {
namespace {

constexpr std::size_t kBlockSize = 128;
constexpr std::size_t kFieldBytes = 63;

// Whole characters while they fit; stops at the first that does not, even if a later one would.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  std::size_t taken = 0;
  for (const auto character : userPerceivedCharacters(text)) {
    // With 62 bytes taken, a two-byte character would make 64 and ends the loop, so no character
    // is split.
    if (taken + character.size() > maxBytes) break;
    taken += character.size();
  }
  return text.substr(0, taken);
}

}  // namespace

Response derive(const Material& material, const RFBBlockCrypto& crypto) {
  if (material.prime.empty() || material.prime.size() != material.serverPublic.size()) {
    throw RFBError::protocolError("Apple auth key length does not match the prime");
  }
  // The cost of both exponentiations below grows with this length, so it is bounded before they
  // run.
  if (material.prime.size() > 1024) throw RFBError::protocolError("Apple auth prime is larger than 1024 bytes");
  Response response;
  response.clientPublic = RFBModExp::pow(material.generator, material.clientPrivate, material.prime);
  response.sharedSecret = RFBModExp::pow(material.serverPublic, material.clientPrivate, material.prime);
  response.aesKey = crypto.md5(response.sharedSecret);
  response.ciphertext = crypto.aes128ECBEncrypt(response.aesKey, pack(material.username, material.password));
  response.wireBytes = response.ciphertext;
  platform::append(response.wireBytes, response.clientPublic);
  return response;
}

platform::Bytes pack(std::string_view username, std::string_view password) {
  platform::Bytes block(kBlockSize, 0);
  const auto user = utf8Prefix(username, kFieldBytes);
  const auto pass = utf8Prefix(password, kFieldBytes);
  std::copy(user.begin(), user.end(), block.begin());
  // A 63-byte name fills bytes 0 to 62, so at least one zero byte still parts it from the
  // password.
  std::copy(pass.begin(), pass.end(), block.begin() + 64);
  return block;
}

platform::Bytes randomPrivateKey(int length) {
  if (length < 1) return {};
  auto key = platform::randomBytes(static_cast<std::size_t>(length));
  // A zero exponent would make both public values 1.
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) key.back() = 1;
  return key;
}

}  // namespace rfb::ARDAuthentication
